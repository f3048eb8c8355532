#pragma once
// What a user and a window manager do to windows on the test's X display, through a connection
// of its own: clicking with the pointer (XTest), asking a window to close (WM_DELETE_WINDOW, as
// a window manager's close button does) and reading a window's taskbar state.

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

}  // namespace lark::test::x11
