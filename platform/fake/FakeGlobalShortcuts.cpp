/*
 * Looks a pressed combination up among the wanted shortcuts and posts the first match to the main
 * executor.
 */
#include "platform/fake/FakeGlobalShortcuts.hpp"

namespace lark::fake {

bool FakeGlobalShortcuts::press(platform::Shortcut combination) {
    for (const auto& held : wanted()) {
        if (held.shortcut != combination) continue;
        // Copies the name, since the task may outlive the loop.
        main_.post([this, name = held.name] { fire(name); });
        return true;
    }
    return false;
}

bool FakeGlobalShortcuts::press(const platform::ShortcutName& name) {
    const auto combination = shortcut(name);
    return combination && press(*combination);
}

}  // namespace lark::fake
