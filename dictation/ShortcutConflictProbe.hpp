#pragma once
// Finds the global shortcuts that another application holds, by trying to register each one as a
// system hot key while our own shortcuts are switched off. Every outcome is logged; a registration
// that fails for any reason counts as a conflict.

#include <set>
#include <span>
#include <string>

#include "platform/GlobalShortcuts.hpp"
#include "platform/HotKeyProbe.hpp"
#include "platform/Log.hpp"

namespace lark {

class ShortcutConflictProbe {
public:
    ShortcutConflictProbe(platform::GlobalShortcuts& shortcuts, platform::HotKeyProbe& probe,
                          platform::Log& log)
        : shortcuts_(shortcuts), probe_(probe), log_(log) {}

    // The names (in the given order; names that are not set are skipped) whose combination could
    // not be registered. The shortcuts' enable switch is as before afterwards, whatever happened.
    std::set<std::string> check(std::span<const platform::ShortcutName> names);

private:
    platform::GlobalShortcuts& shortcuts_;
    platform::HotKeyProbe& probe_;
    platform::Log& log_;
};

// The text that stands for the two global shortcuts' current combinations: the command palette's
// part, "|", the rewrite shortcut's part; a part is "<key code>:<modifiers>" or "-" when not set.
std::string shortcutSignature(const platform::GlobalShortcuts& shortcuts);

}  // namespace lark
