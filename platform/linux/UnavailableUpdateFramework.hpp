#pragma once
// The update component of Linux builds. They carry no update signing key, so the updater is never
// started and no update is ever looked for, fetched or run: the component keeps the user's
// automatic-check preference in the user defaults (so the settings switch keeps its position),
// reports that no check can start, and does nothing on a manual check.

#include "base/UserDefaults.hpp"
#include "platform/UpdateFramework.hpp"

namespace lark::linux_ {

class UnavailableUpdateFramework final : public platform::UpdateFramework {
public:
    // The user-defaults key of the automatic-check preference; off until the user turns it on.
    static constexpr const char* automaticChecksKey = "automaticallyChecksForUpdates";

    explicit UnavailableUpdateFramework(UserDefaults& defaults) : defaults_(defaults) {}

    // Nothing to start: there is no feed to check and no key to verify an update with.
    void startUpdater() override {}
    bool automaticallyChecksForUpdates() override;
    void setAutomaticallyChecksForUpdates(bool value) override;
    bool canCheckForUpdates() override { return false; }
    // The state never changes, so the handler is never called.
    runtime::Connection observeCanCheckForUpdates(std::function<void(bool)> handler) override;
    void checkForUpdates() override {}

private:
    UserDefaults& defaults_;
};

}  // namespace lark::linux_
