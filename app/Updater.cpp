/*
 * Connects the update component to observable values on the main thread. The constructor starts
 * the component if there is a key, copies its current state and then subscribes to changes; the
 * setter passes the preference back.
 */
#include "app/Updater.hpp"

namespace lark {
namespace {
// Null until setShared() is called; the pointer does not own the updater.
Updater* sharedUpdater = nullptr;
}

Updater* Updater::shared() { return sharedUpdater; }
void Updater::setShared(Updater* updater) { sharedUpdater = updater; }

Updater::Updater(platform::UpdateFramework& framework, std::string signingKey, runtime::Executor& main)
    : framework_(framework), main_(main), self_(std::make_shared<Updater*>(this)) {
    if (!signingKey.empty()) {
        framework_.startUpdater();
        started_ = true;
    }
    automaticallyChecksForUpdates_.set(framework_.automaticallyChecksForUpdates());
    canCheckForUpdates_.set(framework_.canCheckForUpdates());

    // The component may report on any thread: hand the value to the main thread, and drop it
    // there when this updater is gone.
    std::weak_ptr<Updater*> weak = self_;
    // Captured separately so that the handler, on whatever thread it runs, can post without
    // touching the updater, which is reached only inside the posted task.
    runtime::Executor* main_executor = &main_;
    observation_ = framework_.observeCanCheckForUpdates([weak, main_executor](bool value) {
        main_executor->post([weak, value] {
            if (auto self = weak.lock()) (*self)->canCheckForUpdatesChanged(value);
        });
    });
}

void Updater::canCheckForUpdatesChanged(bool value) { canCheckForUpdates_.set(value); }

void Updater::setAutomaticallyChecksForUpdates(bool value) {
    automaticallyChecksForUpdates_.set(value);
    framework_.setAutomaticallyChecksForUpdates(automaticallyChecksForUpdates_.get());
}

void Updater::checkForUpdates() { framework_.checkForUpdates(); }

}  // namespace lark
