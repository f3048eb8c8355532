#pragma once
// The application's side of software updates: starts the update component only when the build
// carries a signing key, mirrors its automatic-check preference and its can-check state for the
// views, and forwards the manual check. Lives on the main thread.

#include <memory>
#include <string>

#include "platform/UpdateFramework.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"

namespace lark {

class Updater {
public:
    // `signingKey` is the build's public update key; empty leaves the updater unstarted.
    Updater(platform::UpdateFramework& framework, std::string signingKey, runtime::Executor& main);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The process-wide instance, once the program entry has made one.
    static Updater* shared();
    static void setShared(Updater* updater);

    const runtime::Observable<bool>& canCheckForUpdates() const { return canCheckForUpdates_; }
    const runtime::Observable<bool>& automaticallyChecksForUpdates() const {
        return automaticallyChecksForUpdates_;
    }
    // Every assignment is written to the update component, also of an unchanged value.
    void setAutomaticallyChecksForUpdates(bool value);
    bool isStarted() const { return started_; }

    // The manual check of the palette and the about page.
    void checkForUpdates();

private:
    void canCheckForUpdatesChanged(bool value);

    platform::UpdateFramework& framework_;
    runtime::Executor& main_;
    runtime::Observable<bool> canCheckForUpdates_{false};
    runtime::Observable<bool> automaticallyChecksForUpdates_{false};
    bool started_ = false;
    std::shared_ptr<Updater*> self_;  // what the can-check handler holds weakly
    runtime::Connection observation_;
};

}  // namespace lark
