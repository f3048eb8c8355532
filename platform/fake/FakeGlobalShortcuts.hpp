#pragma once
// Global shortcuts for core tests: the combinations live in the user defaults as in the
// application; press() stands for the user typing a combination.

#include <functional>
#include <map>
#include <string>

#include "app/ShortcutStore.hpp"
#include "platform/GlobalShortcuts.hpp"
#include "runtime/Executor.hpp"

namespace lark::fake {

class FakeGlobalShortcuts final : public platform::GlobalShortcuts {
public:
    FakeGlobalShortcuts(runtime::Executor& main, UserDefaults& defaults)
        : main_(main), store_(defaults) {}

    std::optional<platform::Shortcut> shortcut(const platform::ShortcutName& name) const override {
        return store_.shortcut(name);
    }
    void setShortcut(const platform::ShortcutName& name,
                     std::optional<platform::Shortcut> shortcut) override;
    void onKeyDown(const platform::ShortcutName& name, std::function<void()> handler) override;
    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override;
    runtime::Connection observeEdits(std::function<void()> fn) override {
        return edits_.connect([fn = std::move(fn)] { fn(); });
    }

    // The user typed this combination: the handler of the name it belongs to runs on the main
    // executor, when the component is enabled. False when nothing would run.
    bool press(platform::Shortcut combination);
    // The name's current combination went down; false when it is not set.
    bool press(const platform::ShortcutName& name);

    int enableChanges = 0;  // how often setEnabled was called

private:
    runtime::Executor& main_;
    ShortcutStore store_;
    std::map<std::string, std::pair<platform::ShortcutName, std::function<void()>>, std::less<>>
        handlers_;
    bool enabled_ = true;
    runtime::Signal<> edits_;
};

}  // namespace lark::fake
