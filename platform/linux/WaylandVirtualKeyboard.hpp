#pragma once
// Typing on compositors that offer the virtual-keyboard protocol (wlroots): text is typed as key
// presses of a keyboard of our own, whose keymap holds exactly the text's characters (built with
// libxkbcommon and uploaded before the keys), so every character arrives as itself whatever the
// user's layout. Nothing is pasted: a Control+V chord from a virtual keyboard did not paste here.

#include <memory>
#include <string>

#include "platform/SyntheticEvents.hpp"

namespace lark::linux_ {

class WaylandClient;

class WaylandVirtualKeyboard final : public platform::SyntheticEvents {
public:
    // Throws WaylandClient::Unavailable when the compositor has no virtual keyboard or no seat.
    explicit WaylandVirtualKeyboard(const std::string& socket = {});
    ~WaylandVirtualKeyboard() override;
    WaylandVirtualKeyboard(const WaylandVirtualKeyboard&) = delete;
    WaylandVirtualKeyboard& operator=(const WaylandVirtualKeyboard&) = delete;

    // Types the text now; the length of its beginning that went out (UTF-8 bytes, whole parts
    // of one keymap each), 0 when a character has no key symbol (nothing is typed then).
    std::size_t type(const std::string& text);
    bool canTypeText() override { return true; }
    runtime::Task<std::size_t> typeText(std::string text) override { co_return type(text); }
    // No paste chord and no pointer here.
    bool postPaste() override { return false; }
    bool postMouseClick(platform::MouseButton, double, double) override { return false; }

    // The keymap that types these characters, in the XKB text format; empty when a character has
    // no key symbol. Exposed for tests.
    static std::string keymapFor(const std::u32string& characters);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lark::linux_
