#pragma once
// Records the synthetic input the core sends; a hook lets a fake desktop act on a paste chord.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/SyntheticEvents.hpp"

namespace lark::fake {

class FakeSyntheticEvents final : public platform::SyntheticEvents {
public:
    bool succeeds = true;
    bool typesText = false;             // a desktop that types text key by key
    bool pastes = true;                 // a desktop that takes a paste chord
    // Typing breaks off after this many bytes of the text (a desktop that stopped taking keys).
    std::optional<std::size_t> typingBreaksOffAfter;
    std::vector<std::string> posted;  // "paste", "click left 10 20", "type <text>" (what was typed)
    std::function<void()> onPaste;

    bool postPaste() override;
    bool canPostPaste() override { return succeeds && pastes; }
    bool canTypeText() override { return succeeds && typesText; }
    runtime::Task<std::size_t> typeText(std::string text) override;
    bool postMouseClick(platform::MouseButton button, double x, double y) override;
};

}  // namespace lark::fake
