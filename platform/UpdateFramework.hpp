#pragma once
// The software-update component: an updater that can be started, an automatic-check preference
// it keeps itself, a can-check state it reports (from any thread), and the manual check.

#include <functional>

#include "runtime/Observable.hpp"

namespace lark::platform {

class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;

    virtual void startUpdater() = 0;
    virtual bool automaticallyChecksForUpdates() = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    virtual bool canCheckForUpdates() = 0;
    // The handler gets the new can-check state, possibly on another thread, for as long as the
    // connection lives.
    [[nodiscard]] virtual runtime::Connection observeCanCheckForUpdates(
        std::function<void(bool)> handler) = 0;
    // The manual check; the component shows its own windows.
    virtual void checkForUpdates() = 0;
};

}  // namespace lark::platform
