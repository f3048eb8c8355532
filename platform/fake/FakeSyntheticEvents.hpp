#pragma once
// Records the synthetic input the core sends; a hook lets a fake desktop act on a paste chord.

#include <functional>
#include <string>
#include <vector>

#include "platform/SyntheticEvents.hpp"

namespace lark::fake {

class FakeSyntheticEvents final : public platform::SyntheticEvents {
public:
    bool succeeds = true;
    bool typesText = false;             // a desktop that types text key by key
    bool pastes = true;                 // a desktop that takes a paste chord
    std::vector<std::string> posted;  // "paste", "click left 10 20", "type <text>"
    std::function<void()> onPaste;

    bool postPaste() override;
    bool canPostPaste() override { return succeeds && pastes; }
    bool typeText(const std::string& text) override;
    bool postMouseClick(platform::MouseButton button, double x, double y) override;
};

}  // namespace lark::fake
