/*
 * Works out who is in front from two values: `active` puts this application there, otherwise
 * `frontmostPid` names the other one. activate() leaves `frontmostPid` alone, so after hide() the
 * previous application is in front again.
 */
#include "platform/fake/FakeWorkspace.hpp"

namespace lark::fake {

void FakeWorkspace::addApplication(int pid, std::string name, bool frontmost) {
    applications[pid] = platform::RunningApplication{pid, std::move(name), frontmost};
    // `active` is not touched: while this application is active, it stays in front of the one
    // added.
    if (frontmost) frontmostPid = pid;
}

std::optional<platform::RunningApplication> FakeWorkspace::frontmostApplication() {
    if (active) {
        return platform::RunningApplication{ownPid, "Larkscriber", true};
    }
    return runningApplication(frontmostPid);
}

std::optional<platform::RunningApplication> FakeWorkspace::runningApplication(int pid) {
    auto it = applications.find(pid);
    // Covers "none" as well, as long as no application was added under pid 0.
    if (it == applications.end()) return std::nullopt;
    auto app = it->second;
    // Worked out on each read, because the stored flag is not updated when the front changes.
    app.isActive = !active && pid == frontmostPid;
    return app;
}

bool FakeWorkspace::activateApplication(int pid) {
    events.push_back("activateApplication " + std::to_string(pid));
    if (!activationSucceeds || !applications.count(pid)) return false;
    frontmostPid = pid;
    active = false;
    return true;
}

void FakeWorkspace::activate() {
    events.push_back("activate");
    active = true;
    hidden = false;
}

void FakeWorkspace::hide() {
    events.push_back("hide");
    hidden = true;
    active = false;
}

void FakeWorkspace::unhide() {
    events.push_back("unhide");
    hidden = false;
}

void FakeWorkspace::setActivationPolicy(platform::ActivationPolicy p) {
    events.push_back(p == platform::ActivationPolicy::regular ? "policy regular" : "policy accessory");
    policy = p;
}

}  // namespace lark::fake
