#pragma once
// The global keyboard shortcuts: named key combinations that work while any application has the
// keyboard. Each name has a default combination; the user's combination is kept in the user
// defaults, and a name whose combination was cleared is "not set".
//
// Combinations are a virtual key code and Carbon modifier bits. On Linux, as in Qt, the Command
// bit stands for the Control key and the Control bit for the Super key; Shift and Option (Alt) are
// themselves.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "runtime/Observable.hpp"

namespace lark::platform {

namespace carbon {
inline constexpr std::uint32_t cmdKey = 0x100;
inline constexpr std::uint32_t shiftKey = 0x200;
inline constexpr std::uint32_t optionKey = 0x800;
inline constexpr std::uint32_t controlKey = 0x1000;
inline constexpr std::uint32_t rightShiftKey = 0x2000;
inline constexpr std::uint32_t rightOptionKey = 0x4000;
inline constexpr std::uint32_t rightControlKey = 0x8000;
}  // namespace carbon

struct Shortcut {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;  // Carbon modifier bits
    bool operator==(const Shortcut&) const = default;
};

struct ShortcutName {
    std::string_view name;
    Shortcut defaultShortcut;
};

namespace shortcuts {
// Shift-Command-E
inline constexpr ShortcutName rewriteSelection{"rewriteSelection",
                                               {14, carbon::shiftKey | carbon::cmdKey}};
// Control-Shift-Space
inline constexpr ShortcutName commandPalette{"commandPalette",
                                             {49, carbon::controlKey | carbon::shiftKey}};
}  // namespace shortcuts

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;

    // The current combination; none when the user cleared it.
    virtual std::optional<Shortcut> shortcut(const ShortcutName& name) const = 0;
    // Stores a new combination (none clears it) in the user defaults and puts it in force.
    virtual void setShortcut(const ShortcutName& name, std::optional<Shortcut> shortcut) = 0;

    // The handler runs on the main thread whenever the name's combination goes down while the
    // component is enabled. A later handler for the same name replaces the earlier one.
    virtual void onKeyDown(const ShortcutName& name, std::function<void()> handler) = 0;

    // The global switch: while off, no combination is held and no handler runs.
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;

    // Called after every edit of a combination through setShortcut.
    [[nodiscard]] virtual runtime::Connection observeEdits(std::function<void()> fn) = 0;
};

}  // namespace lark::platform
