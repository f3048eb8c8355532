#pragma once
// XInput2 raw events of an X11 desktop's root window, read on a thread of their own over a
// connection of their own. Raw events reach us whatever window has the focus or lies under the
// pointer and whoever grabs the devices, and we take nothing from anyone. The key tap and the
// pointer monitor are both built on it.
//
//   auto events = X11RawEvents::open({XI_RawKeyPress, XI_RawKeyRelease});   // null: no XInput 2.2
//   events->start([](_XDisplay* d, const X11RawEvents::Event& e) { ... });  // on the thread
//
// Between open() and start() the owner may use display() on its own thread; once started, only
// the handler does (on the reading thread). The handler gets the selected raw events, and every
// other event the connection receives as Event::other (a MappingNotify, say), with `x` pointing at
// it. When the display goes away the thread ends and lost() turns true. The destructor stops the
// thread and closes the connection.
// No X11 header is included here, so Qt code may include this.

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>

struct _XDisplay;
union _XEvent;

namespace lark::linux_ {

class X11RawEvents {
public:
    struct Event {
        static constexpr int other = -1;
        int type = other;      // XI_RawKeyPress, XI_RawButtonPress, ... or `other`
        int detail = 0;        // the key code or button
        int sourceId = 0;      // the slave device it came from
        _XEvent* x = nullptr;  // the event itself, for `other`
    };
    using Handler = std::function<void(_XDisplay* display, const Event& event)>;

    // Selects the raw event types on the root window of a new connection; null when the display
    // cannot be reached, lacks XInput 2.2 or refuses the selection.
    static std::unique_ptr<X11RawEvents> open(std::initializer_list<int> rawTypes);
    ~X11RawEvents();
    X11RawEvents(const X11RawEvents&) = delete;
    X11RawEvents& operator=(const X11RawEvents&) = delete;

    _XDisplay* display() const { return display_; }
    void start(Handler handler);
    bool lost() const { return lost_; }

private:
    X11RawEvents(_XDisplay* display, int opcode, const int (&wake)[2]);
    void run();
    void dispatch(_XEvent& event);

    _XDisplay* display_;
    int opcode_;
    int wake_[2];
    Handler handler_;
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

}  // namespace lark::linux_
