#pragma once
// The accessibility port over AT-SPI2. The focused element comes from a tracker fed by the bus's
// focus events (delivered by the GLib main loop that Qt's event loop runs), and from a walk of
// the desktop's tree for the focused state when the tracker has nothing current. AT-SPI counts
// text offsets in code points: every range is converted to and from UTF-16 units here. Calls
// time out after half a second, so an application that hangs cannot freeze ours.

#include <memory>

#include "platform/Accessibility.hpp"

namespace lark::linux_ {

class AtspiAccessibility final : public platform::Accessibility {
public:
    AtspiAccessibility();
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    platform::Element focusedElement() override;
    // AT-SPI has no per-application switch: an application exposes its tree when the
    // accessibility bus is enabled. Always false.
    bool setManualAccessibility(int processIdentifier, bool enabled) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lark::linux_
