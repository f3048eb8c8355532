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
    // Activates a window: through the window manager, or without one by raising it and giving
    // it the input focus (when it is viewable).
    void focus(X11Window window);
    // Waits until the X server has handled every request sent on another Xlib connection of
    // this process (Qt's), so that a window it mapped is viewable here.
    static void sync(void* display);
    // The window that has the input focus now (its top-level client window), if any.
    std::optional<X11Window> focusedClient();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Qt's own Xlib display on the X11 platform, none on any other.
void* qtDisplay();

}  // namespace lark::linux_
