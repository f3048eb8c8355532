#pragma once
// The desktop's switch for assistive technologies (org.a11y.Status.IsEnabled on the session
// bus's org.a11y.Bus): while it is on, applications started from then on expose their text
// fields on the accessibility bus, which is what reading and writing other applications' text
// needs. Calls wait at most half a second for the bus.

namespace lark::linux_ {

// Whether the switch is on; false when the bus does not answer.
bool accessibilityBusEnabled();
// Turns the switch on; returns whether it is on afterwards.
bool enableAccessibilityBus();

}  // namespace lark::linux_
