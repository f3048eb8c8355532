#pragma once
// What every X11 adapter needs: a connection of its own, and a way to learn of the errors its
// requests cause without the process-wide Xlib error handler ending the program. No X11 header is
// included here, so Qt code may include this.

struct _XDisplay;

namespace lark::linux_ {

// A new connection to the display named by DISPLAY; null when there is none. Xlib is made
// thread-safe before the first connection opens.
_XDisplay* openX11Display();

// While a trap lives, the X errors of its connection are caught (on whichever thread Xlib meets
// them) instead of reaching the handler installed before; errors of other connections still go
// there. One trap per connection at a time.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(_XDisplay* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits until the server has handled every request sent so far, then returns the code of the
    // first error caught since the trap was set or last synced (0: none) and forgets it.
    int sync();

private:
    _XDisplay* display_;
    int* outer_ = nullptr;  // the error slot of the trap this one stands in for
    int error_ = 0;
};

}  // namespace lark::linux_
