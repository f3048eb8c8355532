#pragma once
// The few things of the X11 desktop that Qt does not offer, through a connection of our own:
// which client window is active and whose process it belongs to, activating another client's
// window, the taskbar and desktop hints of our own windows, and whether XInput2 is there.
// Windows are X11 window ids. No X11 type leaks out of this header. Main thread only.

#include <memory>
#include <optional>

namespace lark::linux_ {

using X11Window = unsigned long;

class X11Desktop {
public:
    // Connects to $DISPLAY; without a display every query answers "none" or false.
    X11Desktop();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool connected() const;

    // Whether an X11 display answers and offers XInput 2.2 or later (a fresh connection, so it
    // is true as soon as a display becomes reachable).
    static bool xinputReachable();

    // The process of the active client window: the window manager's _NET_ACTIVE_WINDOW, or the
    // window with the input focus when no window manager says.
    std::optional<int> activeProcess();
    // Activates the first viewable top-level window of that process: through the window manager
    // (_NET_ACTIVE_WINDOW, as a pager would ask) or, without one, by raising it and giving it the
    // input focus. False when the process has no such window.
    bool activateProcess(int pid);
    // Keeps a window of ours out of the taskbar and pager, or lets it in again.
    void setSkipTaskbar(X11Window window, bool skip);
    // Moves a window of ours to the desktop in use.
    void moveToCurrentDesktop(X11Window window);
    // Gives the input focus back to a window that had it (when it still exists and is viewable).
    void focus(X11Window window);
    // The window that has the input focus now (its top-level client window), if any.
    std::optional<X11Window> focusedClient();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lark::linux_
