#pragma once
// An in-memory desktop of applications for core tests: which is frontmost, what was activated,
// and this application's own policy, activation and hiding, each recorded in order.

#include <map>
#include <string>
#include <vector>

#include "platform/Workspace.hpp"

namespace lark::fake {

class FakeWorkspace final : public platform::Workspace {
public:
    static constexpr int ownPid = 1000;

    // the desktop
    std::map<int, platform::RunningApplication> applications;
    int frontmostPid = 0;            // 0 = none
    bool activationSucceeds = true;  // whether activateApplication brings the app forward

    // this application
    bool active = false;
    bool hidden = false;
    platform::ActivationPolicy policy = platform::ActivationPolicy::accessory;

    std::vector<std::string> events;  // "activateApplication 42", "hide", "policy regular", ...

    void addApplication(int pid, std::string name, bool frontmost = false);

    std::optional<platform::RunningApplication> frontmostApplication() override;
    std::optional<platform::RunningApplication> runningApplication(int pid) override;
    bool activateApplication(int pid) override;
    int ownProcessIdentifier() const override { return ownPid; }

    bool isActive() override { return active; }
    void activate() override;
    void hide() override;
    void unhide() override;
    platform::ActivationPolicy activationPolicy() const override { return policy; }
    void setActivationPolicy(platform::ActivationPolicy p) override;
};

}  // namespace lark::fake
