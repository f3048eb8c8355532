#include "platform/linux/X11Connection.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <X11/Xlib.h>

namespace lark::linux_ {

namespace {

// The error slot of the trap in force for each connection.
std::mutex trapsMutex;
std::map<Display*, int*> traps;
XErrorHandler previousHandler = nullptr;

int handleError(Display* display, XErrorEvent* event) {
    XErrorHandler next = nullptr;
    {
        std::lock_guard lock(trapsMutex);
        if (auto it = traps.find(display); it != traps.end()) {
            if (*it->second == 0) *it->second = event->error_code;
            return 0;
        }
        next = previousHandler;
    }
    return next ? next(display, event) : 0;
}

}  // namespace

_XDisplay* openX11Display() {
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    return XOpenDisplay(nullptr);
}

X11ErrorTrap::X11ErrorTrap(_XDisplay* display) : display_(display) {
    std::lock_guard lock(trapsMutex);
    // Installed anew for every trap, in case other code replaced it meanwhile.
    XErrorHandler old = XSetErrorHandler(handleError);
    if (old != handleError) previousHandler = old;
    auto [it, fresh] = traps.try_emplace(display, &error_);
    if (!fresh) outer_ = std::exchange(it->second, &error_);
}

X11ErrorTrap::~X11ErrorTrap() {
    // Errors of requests sent under the trap are still caught by it.
    XSync(display_, False);
    std::lock_guard lock(trapsMutex);
    if (outer_) {
        traps[display_] = outer_;
    } else {
        traps.erase(display_);
    }
}

int X11ErrorTrap::sync() {
    XSync(display_, False);
    std::lock_guard lock(trapsMutex);
    return std::exchange(error_, 0);
}

}  // namespace lark::linux_
