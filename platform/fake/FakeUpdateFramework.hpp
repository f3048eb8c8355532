#pragma once
// An update component for tests: records what it is asked and reports can-check changes from
// whatever thread the test calls report() on.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/UpdateFramework.hpp"

namespace lark::fake {

class FakeUpdateFramework final : public platform::UpdateFramework {
public:
    bool started = false;
    bool automaticChecks = true;
    bool canCheck = false;
    int preferenceWrites = 0;
    int manualChecks = 0;

    void startUpdater() override { started = true; }
    bool automaticallyChecksForUpdates() override { return automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool value) override {
        automaticChecks = value;
        ++preferenceWrites;
    }
    bool canCheckForUpdates() override { return canCheck; }
    runtime::Connection observeCanCheckForUpdates(std::function<void(bool)> handler) override {
        return changed_.connect([handler](const bool& v) { handler(v); });
    }
    void checkForUpdates() override { ++manualChecks; }

    // The component's notification; thread-safe so tests can call it from another thread.
    void report(bool value) {
        std::lock_guard lock(mutex_);
        canCheck = value;
        changed_.emit(value);
    }

private:
    std::mutex mutex_;
    runtime::Signal<bool> changed_;
};

}  // namespace lark::fake
