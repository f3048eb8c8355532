#include "platform/fake/FakeGlobalShortcuts.hpp"

namespace lark::fake {

void FakeGlobalShortcuts::setShortcut(const platform::ShortcutName& name,
                                      std::optional<platform::Shortcut> shortcut) {
    store_.setShortcut(name, shortcut);
    edits_.emit();
}

void FakeGlobalShortcuts::onKeyDown(const platform::ShortcutName& name, std::function<void()> handler) {
    handlers_.insert_or_assign(std::string(name.name), std::pair{name, std::move(handler)});
}

void FakeGlobalShortcuts::setEnabled(bool enabled) {
    ++enableChanges;
    enabled_ = enabled;
}

bool FakeGlobalShortcuts::press(platform::Shortcut combination) {
    if (!enabled_) return false;
    for (const auto& [key, entry] : handlers_) {
        if (store_.shortcut(entry.first) != combination || !entry.second) continue;
        main_.post(entry.second);
        return true;
    }
    return false;
}

bool FakeGlobalShortcuts::press(const platform::ShortcutName& name) {
    const auto combination = store_.shortcut(name);
    return combination && press(*combination);
}

}  // namespace lark::fake
