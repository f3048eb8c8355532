#pragma once
// Where the global shortcuts keep their combinations: one entry of the user defaults per name,
// under "globalShortcuts.<name>". An entry holds {"keyCode": 14, "modifiers": 768}, or null once the
// user cleared the shortcut; without an entry the name's default is in force. An entry that is
// neither (edited by hand into something else) counts as absent.

#include <optional>
#include <string>
#include <string_view>

#include "app/UserDefaults.hpp"
#include "platform/GlobalShortcuts.hpp"

namespace lark {

class ShortcutStore {
public:
    explicit ShortcutStore(UserDefaults& defaults) : defaults_(defaults) {}

    static std::string key(std::string_view name);

    std::optional<platform::Shortcut> shortcut(const platform::ShortcutName& name) const;
    // False when the defaults file could not be written (the value still holds in this process).
    bool setShortcut(const platform::ShortcutName& name, std::optional<platform::Shortcut> shortcut);

private:
    UserDefaults& defaults_;
};

}  // namespace lark
