/*
 * Opens a connection that listens for chosen XInput2 raw events and hands them to a handler on a
 * reading thread. That thread sleeps in poll() on two descriptors, the X11 socket and a pipe, and
 * the destructor writes to the pipe to end it.
 */
#include "platform/linux/X11RawEvents.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/X11Connection.hpp"

namespace lark::linux_ {

namespace {

// The XInput2 opcode of the display, or none when it lacks XInput 2.2.
std::optional<int> xinput2(Display* display) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    // Passed in as the version we speak and overwritten with the one the server supports.
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
    if (major < 2 || (major == 2 && minor < 2)) return std::nullopt;
    return opcode;
}

bool selectOnRoot(Display* display, std::initializer_list<int> rawTypes) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : rawTypes) XISetMask(bits, type);
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    X11ErrorTrap trap(display);
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // Errors of the selection arrive asynchronously, so the trap waits for the server before it
    // answers.
    return trap.sync() == 0;
}

}  // namespace

std::unique_ptr<X11RawEvents> X11RawEvents::open(std::initializer_list<int> rawTypes) {
    Display* display = openX11Display();
    if (!display) return nullptr;
    const auto opcode = xinput2(display);
    int wake[2] = {-1, -1};
    // The pipe comes last, so the earlier failures have just the display to close.
    if (!opcode || !selectOnRoot(display, rawTypes) || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<X11RawEvents>(new X11RawEvents(display, *opcode, wake));
}

X11RawEvents::X11RawEvents(Display* display, int opcode, const int (&wake)[2])
    : display_(display), opcode_(opcode), wake_{wake[0], wake[1]} {}

X11RawEvents::~X11RawEvents() {
    if (thread_.joinable()) {
        // One byte makes the pipe readable, which wakes a poll() that has no timeout.
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
    // A connection the server has closed cannot be closed politely: Xlib would end the process.
    if (!lost_) XCloseDisplay(display_);
}

void X11RawEvents::start(Handler handler) {
    // Set before the thread exists, as the thread calls it without a lock.
    handler_ = std::move(handler);
    thread_ = std::thread([this] { run(); });
}

void X11RawEvents::run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        // Xlib may have read events into its own queue already, and poll() does not see those; the
        // queue is emptied before sleeping.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            dispatch(event);
        }
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            lost_ = true;  // the display went away; nothing more is heard
            break;
        }
    }
}

void X11RawEvents::dispatch(XEvent& event) {
    // Generic events of other extensions also count as `other`.
    if (event.type != GenericEvent || event.xcookie.extension != opcode_) {
        handler_(display_, Event{Event::other, 0, 0, &event});
        return;
    }
    if (!XGetEventData(display_, &event.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    // Copied out, because raw points into data that the next call frees.
    const Event e{event.xcookie.evtype, raw->detail, raw->sourceid, nullptr};
    XFreeEventData(display_, &event.xcookie);
    handler_(display_, e);
}

}  // namespace lark::linux_
