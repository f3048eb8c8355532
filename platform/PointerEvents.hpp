#pragma once
// Watching the pointer system-wide while the capsule offers a result for copying: a listen-only
// monitor that reports left and right button presses and pointer motion wherever they happen, in
// this application's windows and in every other one. A monitor never blocks, alters or swallows
// input; where the pointer is, the caller asks the desktop itself when a report arrives.

#include <functional>
#include <memory>

namespace lark::platform {

enum class PointerEventType { leftDown, rightDown, moved };

// An installed monitor. Destroying it removes it; once the destructor has returned, its callback
// does not run again.
class PointerMonitor {
public:
    virtual ~PointerMonitor() = default;
};

class PointerEventSource {
public:
    using Callback = std::function<void(PointerEventType)>;

    virtual ~PointerEventSource() = default;

    // Installs a monitor; null when the desktop refuses. The callback runs on a thread of the
    // monitor, one event at a time, in order; it must only hand the event on.
    virtual std::unique_ptr<PointerMonitor> createMonitor(Callback callback) = 0;
};

}  // namespace lark::platform
