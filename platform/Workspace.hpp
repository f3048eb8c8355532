#pragma once
// Running applications and this application's own place on the desktop: which application is
// frontmost, activating another application, and this application's activation policy, hiding
// and activation.

#include <optional>
#include <string>

namespace lark::platform {

struct RunningApplication {
    int processIdentifier = 0;
    std::string name;
    bool isActive = false;
    bool operator==(const RunningApplication&) const = default;
};

enum class ActivationPolicy { regular, accessory };

class Workspace {
public:
    virtual ~Workspace() = default;

    // Other applications.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    virtual std::optional<RunningApplication> runningApplication(int processIdentifier) = 0;
    // Asks the desktop to bring that application's windows forward; false when it cannot.
    virtual bool activateApplication(int processIdentifier) = 0;
    virtual int ownProcessIdentifier() const = 0;

    // This application.
    virtual bool isActive() = 0;
    virtual void activate() = 0;
    virtual void hide() = 0;
    virtual void unhide() = 0;
    virtual ActivationPolicy activationPolicy() const = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
};

}  // namespace lark::platform
