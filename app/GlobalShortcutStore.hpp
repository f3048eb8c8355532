#pragma once
// The global shortcuts as far as no platform is involved: the combinations, kept in the user
// defaults; the key-down handlers; the enable switch; the edit notification. A platform's
// component derives from it and adds the key grabbing: it learns through changed() that what it
// should hold may differ, reads wanted(), and calls fire() on the main thread when a combination
// went down.
//
// Storage: one entry of the user defaults per name, under "globalShortcuts.<name>", holding
// {"keyCode": 14, "modifiers": 768}, or null once the user cleared the shortcut; without an entry
// the name's default is in force. An entry that is neither (edited by hand into something else)
// counts as absent.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/UserDefaults.hpp"
#include "platform/GlobalShortcuts.hpp"

namespace lark {

class GlobalShortcutStore : public platform::GlobalShortcuts {
public:
    explicit GlobalShortcutStore(UserDefaults& defaults) : defaults_(defaults) {}

    static std::string key(std::string_view name);

    std::optional<platform::Shortcut> shortcut(const platform::ShortcutName& name) const override;
    void setShortcut(const platform::ShortcutName& name,
                     std::optional<platform::Shortcut> shortcut) override;
    void onKeyDown(const platform::ShortcutName& name, std::function<void()> handler) override;
    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override;
    [[nodiscard]] runtime::Connection observeEdits(std::function<void()> fn) override {
        return edits_.connect([fn = std::move(fn)] { fn(); });
    }

protected:
    struct Wanted {
        std::string name;
        platform::Shortcut shortcut;
    };
    // The combinations to hold now: each name with a handler and a combination, while enabled.
    std::vector<Wanted> wanted() const;
    // Runs the name's handler, when the component is still enabled and the name has one.
    void fire(std::string_view name);
    // Called after every change of a combination, a handler or the switch.
    virtual void changed() {}

private:
    UserDefaults& defaults_;
    std::map<std::string, std::pair<platform::ShortcutName, std::function<void()>>, std::less<>>
        handlers_;
    bool enabled_ = true;
    runtime::Signal<> edits_;
};

}  // namespace lark
