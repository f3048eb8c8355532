/*
 * Wraps one compositor connection: it binds the seat on construction and then sends, waits for or
 * handles events on request of the owner.
 */
#include "platform/linux/WaylandClient.hpp"

#include <wayland-client.h>

#include <cerrno>
#include <poll.h>

namespace lark::linux_ {

WaylandClient::WaylandClient(const std::string& socket) : registry_(WaylandRegistry::connect(socket)) {
    if (!registry_) throw Unavailable("no Wayland compositor answers");
    seat_ = bind<wl_seat>(wl_seat_interface, 1);
}

WaylandClient::~WaylandClient() {
    // The seat goes while registry_, which provides the display, still exists.
    if (seat_) wl_seat_destroy(seat_);
    wl_display_flush(display());
}

void WaylandClient::roundtrip() {
    if (wl_display_roundtrip(display()) < 0) throw Unavailable("the Wayland connection broke");
}

void WaylandClient::flush() {
    while (wl_display_flush(display()) < 0 && errno == EAGAIN) {
        pollfd p{wl_display_get_fd(display()), POLLOUT, 0};
        // A full socket is waited for at most one second per round; after that the rest stays
        // queued.
        if (poll(&p, 1, 1000) <= 0) break;
    }
}

void WaylandClient::dispatchPending() {
    while (wl_display_prepare_read(display()) != 0) wl_display_dispatch_pending(display());
    wl_display_flush(display());
    pollfd p{wl_display_get_fd(display()), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
        wl_display_read_events(display());
    } else {
        // A successful prepare_read must be followed by a read or a cancel, or later readers of
        // this display would block.
        wl_display_cancel_read(display());
    }
    wl_display_dispatch_pending(display());
}

int WaylandClient::fd() const { return wl_display_get_fd(display()); }

}  // namespace lark::linux_
