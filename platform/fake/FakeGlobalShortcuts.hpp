#pragma once
// Global shortcuts for core tests: the combinations live in the user defaults as in the
// application; press() stands for the user typing a combination.

#include "app/GlobalShortcutStore.hpp"
#include "runtime/Executor.hpp"

namespace lark::fake {

class FakeGlobalShortcuts final : public GlobalShortcutStore {
public:
    FakeGlobalShortcuts(runtime::Executor& main, UserDefaults& defaults)
        : GlobalShortcutStore(defaults), main_(main) {}

    // The user typed this combination: the handler of the name it belongs to runs on the main
    // executor, when the component is enabled. False when nothing would run.
    bool press(platform::Shortcut combination);
    // The name's current combination went down; false when it is not set.
    bool press(const platform::ShortcutName& name);

private:
    runtime::Executor& main_;
};

}  // namespace lark::fake
