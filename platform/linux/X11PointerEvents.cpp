/*
 * Reports left presses, right presses and motion of the pointer from raw X11 events. The callback
 * runs on the reading thread of the raw event source, and the monitor handed out owns that source,
 * so destroying the monitor stops the reports.
 */
#include "platform/linux/X11PointerEvents.hpp"

#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/X11RawEvents.hpp"

namespace lark::linux_ {

namespace {

using platform::PointerEventType;

class X11PointerMonitor final : public platform::PointerMonitor {
public:
    explicit X11PointerMonitor(std::unique_ptr<X11RawEvents> events) : events_(std::move(events)) {}

private:
    std::unique_ptr<X11RawEvents> events_;
};

// Button 1 down, button 3 down and motion; nothing else is reported.
std::optional<PointerEventType> reported(const X11RawEvents::Event& e) {
    if (e.type == XI_RawMotion) return PointerEventType::moved;
    // For raw button events the detail is the button number.
    if (e.type == XI_RawButtonPress && e.detail == Button1) return PointerEventType::leftDown;
    if (e.type == XI_RawButtonPress && e.detail == Button3) return PointerEventType::rightDown;
    return std::nullopt;
}

}  // namespace

std::unique_ptr<platform::PointerMonitor> X11PointerEvents::createMonitor(Callback callback) {
    auto events = X11RawEvents::open({XI_RawButtonPress, XI_RawMotion});
    // Nothing has started yet, so a failed open leaves no thread behind.
    if (!events) return nullptr;
    events->start([callback = std::move(callback)](Display*, const X11RawEvents::Event& e) {
        if (const auto kind = reported(e)) callback(*kind);
    });
    // The thread may already be calling back before the caller holds the monitor.
    return std::make_unique<X11PointerMonitor>(std::move(events));
}

}  // namespace lark::linux_
