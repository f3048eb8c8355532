#pragma once
// What a user and a window manager do to windows on the test's X display, through a connection
// of its own: clicking with the pointer (XTest), asking a window to close (WM_DELETE_WINDOW, as
// a window manager's close button does) and reading a window's taskbar state, the window manager's
// active window and its stacking order.

namespace lark::test::x11 {

using Window = unsigned long;

// Moves the pointer to the screen position.
void movePointer(int x, int y);
// Moves the pointer to the screen position and clicks the left button there.
void clickAt(int x, int y);
// Sends the window manager's close request to a client window.
void requestClose(Window window);
// Whether the window's _NET_WM_STATE keeps it out of the taskbar.
bool skipsTaskbar(Window window);
// The window manager's active client window (_NET_ACTIVE_WINDOW), 0 for none.
Window activeWindow();
// Whether `upper` is stacked above `lower` among the managed windows (_NET_CLIENT_LIST_STACKING);
// false when either is not managed.
bool stackedAbove(Window upper, Window lower);

}  // namespace lark::test::x11
