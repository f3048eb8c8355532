#pragma once
// A connection of our own to the Wayland compositor for an adapter that speaks one of its
// protocols: the registry's globals, the seat, and the event handling around them. Main thread
// only; the owner dispatches its events (dispatchPending when the socket is readable, or
// roundtrip to wait for the answers to what was sent).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/linux/WaylandRegistry.hpp"

struct wl_seat;

namespace lark::linux_ {

class WaylandClient {
public:
    struct Unavailable : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Empty: the compositor of $WAYLAND_DISPLAY. Throws Unavailable when none answers.
    explicit WaylandClient(const std::string& socket = {});
    ~WaylandClient();
    WaylandClient(const WaylandClient&) = delete;
    WaylandClient& operator=(const WaylandClient&) = delete;

    wl_display* display() const { return registry_->display(); }
    // The first seat; null when the compositor has none.
    wl_seat* seat() const { return seat_; }

    // A proxy for the global of this interface (see WaylandRegistry::bind); null when the
    // compositor does not offer it.
    template <class T>
    T* bind(const wl_interface& interface, std::uint32_t version) {
        return static_cast<T*>(registry_->bind(interface, version));
    }

    // Sends what is queued and waits until the compositor has answered it. Throws Unavailable
    // once the connection is broken.
    void roundtrip();
    // Sends what is queued.
    void flush();
    // Reads and handles the events that have arrived, without waiting.
    void dispatchPending();
    int fd() const;

private:
    std::unique_ptr<WaylandRegistry> registry_;
    wl_seat* seat_ = nullptr;
};

}  // namespace lark::linux_
