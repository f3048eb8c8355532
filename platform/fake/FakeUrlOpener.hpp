#pragma once
// Records the URLs the application opens.

#include <string>
#include <vector>

#include "platform/UrlOpener.hpp"

namespace lark::fake {

class FakeUrlOpener final : public platform::UrlOpener {
public:
    std::vector<std::string> opened;
    bool succeeds = true;

    bool open(const std::string& url) override {
        opened.push_back(url);
        return succeeds;
    }
};

}  // namespace lark::fake
