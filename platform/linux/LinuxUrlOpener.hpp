#pragma once
// Opens URLs with xdg-open, started with an argument vector (never through a shell) and left to
// run on its own.

#include "platform/UrlOpener.hpp"

namespace lark::linux_ {

class LinuxUrlOpener final : public platform::UrlOpener {
public:
    // Needs the application object.
    bool open(const std::string& url) override;
};

}  // namespace lark::linux_
