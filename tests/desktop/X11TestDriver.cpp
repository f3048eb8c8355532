/*
 * Drives and inspects an X display in short, independent calls, with no state kept between them.
 * Each function opens a connection, does its work and closes it on return, and throws if the
 * display cannot be opened. The calls that act end with XSync, so the server has processed their
 * requests before they return, though the application under test may not have reacted yet. The
 * calls that read take window properties, and a missing property, or one of another type, reads as
 * empty.
 */
#include "tests/desktop/X11TestDriver.hpp"

#include <stdexcept>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace lark::test::x11 {

namespace {

class Connection {
public:
    Connection() : d_(XOpenDisplay(nullptr)) {
        // A throwing constructor means the destructor does not run, so XCloseDisplay never sees a
        // null display.
        if (!d_) throw std::runtime_error("no X display");
    }
    ~Connection() { XCloseDisplay(d_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return d_; }

private:
    Display* d_;
};

}  // namespace

void movePointer(int x, int y) {
    Connection c;
    // Screen -1 means the screen the pointer is already on.
    XTestFakeMotionEvent(c.get(), -1, x, y, CurrentTime);
    XSync(c.get(), False);
}

void clickAt(int x, int y) {
    Connection c;
    XTestFakeMotionEvent(c.get(), -1, x, y, CurrentTime);
    XSync(c.get(), False);
    XTestFakeButtonEvent(c.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(c.get(), 1, False, CurrentTime);
    XSync(c.get(), False);
}

void requestClose(Window window) {
    Connection c;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(c.get(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(c.get(), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    XSendEvent(c.get(), window, False, NoEventMask, &e);
    XSync(c.get(), False);
}

namespace {

// A property of 32-bit items of the root window.
std::vector<unsigned long> rootProperty(Display* d, const char* name, Atom kind) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1024, False, kind,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux, so reading them
        // as 32-bit integers would split every value. At most 1024 items are read.
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

Window activeWindow() {
    Connection c;
    const auto active = rootProperty(c.get(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.empty() ? 0 : active.front();
}

bool stackedAbove(Window upper, Window lower) {
    Connection c;
    const auto stacking = rootProperty(c.get(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);  // bottom first
    // -1 marks a window not found. With the stacking {7, 4, 9}, upper 9 gives 2 and lower 7 gives
    // 0, so the result is true; the same window twice gives false.
    int up = -1, low = -1;
    for (std::size_t i = 0; i < stacking.size(); ++i) {
        if (stacking[i] == upper) up = static_cast<int>(i);
        if (stacking[i] == lower) low = static_cast<int>(i);
    }
    return up >= 0 && low >= 0 && up > low;
}

bool skipsTaskbar(Window window) {
    Connection c;
    const Atom state = XInternAtom(c.get(), "_NET_WM_STATE", False);
    const Atom skip = XInternAtom(c.get(), "_NET_WM_STATE_SKIP_TASKBAR", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(c.get(), window, state, 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == skip;
    }
    // Outside the condition, so a buffer returned with an unexpected format is freed too.
    if (data) XFree(data);
    return found;
}

}  // namespace lark::test::x11
