#include "platform/linux/X11PointerEvents.hpp"

#include <atomic>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/X11Connection.hpp"

namespace lark::linux_ {

namespace {

using platform::PointerEventType;

class X11PointerMonitor final : public platform::PointerMonitor {
public:
    // A monitor on a connection of its own; null when the display cannot be reached, lacks
    // XInput 2.2 or refuses the selection.
    static std::unique_ptr<X11PointerMonitor> open(platform::PointerEventSource::Callback callback) {
        Display* display = openX11Display();
        if (!display) return nullptr;
        auto monitor = std::unique_ptr<X11PointerMonitor>(
            new X11PointerMonitor(display, std::move(callback)));
        if (!monitor->select()) return nullptr;
        monitor->thread_ = std::thread([m = monitor.get()] { m->run(); });
        return monitor;
    }

    ~X11PointerMonitor() override {
        if (thread_.joinable()) {
            const char byte = 0;
            [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : wake_) {
            if (fd >= 0) ::close(fd);
        }
        // A connection the server has closed cannot be closed politely: Xlib would end the process.
        if (!lost_) XCloseDisplay(display_);
    }

private:
    X11PointerMonitor(Display* display, platform::PointerEventSource::Callback callback)
        : display_(display), callback_(std::move(callback)) {}

    bool select() {
        int event = 0, error = 0;
        if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) return false;
        int major = 2, minor = 2;
        if (XIQueryVersion(display_, &major, &minor) != Success) return false;
        if (major < 2 || (major == 2 && minor < 2)) return false;
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
        X11ErrorTrap trap(display_);
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        return trap.sync() == 0;
    }

    void run() {
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                lost_ = true;  // the display went away; this monitor hears nothing more
                break;
            }
        }
    }

    void handle(XEvent& event) {
        if (event.type != GenericEvent || event.xcookie.extension != opcode_) return;
        if (!XGetEventData(display_, &event.xcookie)) return;
        const int type = event.xcookie.evtype;
        const int button = static_cast<XIRawEvent*>(event.xcookie.data)->detail;
        XFreeEventData(display_, &event.xcookie);
        if (type == XI_RawMotion) {
            callback_(PointerEventType::moved);
        } else if (type == XI_RawButtonPress && button == Button1) {
            callback_(PointerEventType::leftDown);
        } else if (type == XI_RawButtonPress && button == Button3) {
            callback_(PointerEventType::rightDown);
        }
    }

    Display* display_;
    int opcode_ = 0;
    int wake_[2] = {-1, -1};
    platform::PointerEventSource::Callback callback_;
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<platform::PointerMonitor> X11PointerEvents::createMonitor(Callback callback) {
    return X11PointerMonitor::open(std::move(callback));
}

}  // namespace lark::linux_
