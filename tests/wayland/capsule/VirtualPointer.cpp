/*
 * Drives a wlroots virtual pointer over its own Wayland connection, with the protocol's request
 * tables written out by hand. The constructor connects, collects the manager and a seat from the
 * registry and creates the pointer; when one of these is not to be had, the steps after it are
 * skipped and pointer_ stays null, so moves and clicks do nothing. A move or click queues its
 * requests, closes them with a frame and waits for a roundtrip, so the compositor has processed
 * them when the call returns.
 */
#include "tests/wayland/capsule/VirtualPointer.hpp"

#include <wayland-client.h>

#include <cstring>

namespace lark::test {

namespace {

// The protocol's two interfaces, as its XML describes them (requests only: neither has events).
extern const wl_interface virtualPointerInterface;

const wl_interface* createTypes[] = {&wl_seat_interface, &virtualPointerInterface};
// libwayland reads one entry per argument, so this needs as many nulls as the longest signature
// using it: five, for "uuuuu".
const wl_interface* noTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};

const wl_message managerRequests[] = {
    {"create_virtual_pointer", "?on", createTypes},
    {"destroy", "", noTypes},
};
const wl_interface managerInterface = {"zwlr_virtual_pointer_manager_v1", 1, 2, managerRequests, 0,
                                       nullptr};

// A request's opcode is its place in this table, so the order must agree with the protocol and
// with the enum below: destroy is the ninth entry, opcode 8.
const wl_message pointerRequests[] = {
    {"motion", "uff", noTypes},
    {"motion_absolute", "uuuuu", noTypes},
    {"button", "uuu", noTypes},
    {"axis", "uuf", noTypes},
    {"frame", "", noTypes},
    {"axis_source", "u", noTypes},
    {"axis_stop", "uu", noTypes},
    {"axis_discrete", "uufi", noTypes},
    {"destroy", "", noTypes},
};
const wl_interface virtualPointerInterface = {"zwlr_virtual_pointer_v1", 1, 9, pointerRequests, 0,
                                              nullptr};

enum : unsigned { motionAbsolute = 1, button = 2, frame = 4, destroyPointer = 8 };
enum : unsigned { destroyManager = 1 };
constexpr unsigned leftButton = 0x110;  // BTN_LEFT

struct Found {
    wl_proxy* manager = nullptr;
    wl_proxy* seat = nullptr;
};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* found = static_cast<Found*>(data);
    if (std::strcmp(interface, managerInterface.name) == 0) {
        found->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &managerInterface, 1));
    } else if (std::strcmp(interface, "wl_seat") == 0 && !found->seat) {
        found->seat = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

}  // namespace

VirtualPointer::VirtualPointer(QSize output) : output_(output) {
    display_ = wl_display_connect(nullptr);
    if (!display_) return;
    Found found;
    auto* registry = wl_display_get_registry(display_);
    registry_ = reinterpret_cast<wl_proxy*>(registry);
    wl_registry_add_listener(registry, &registryListener, &found);
    // The listener runs inside this roundtrip; until then found is empty.
    wl_display_roundtrip(display_);
    manager_ = found.manager;
    seat_ = found.seat;
    if (!manager_ || !seat_) return;
    pointer_ = wl_proxy_marshal_constructor(manager_, 0, &virtualPointerInterface, seat_, nullptr);
    wl_display_roundtrip(display_);
}

VirtualPointer::~VirtualPointer() {
    // The request tells the compositor, while wl_proxy_destroy frees only the client's side, so
    // the request has to go first.
    if (pointer_) wl_proxy_marshal(pointer_, destroyPointer);
    if (pointer_) wl_proxy_destroy(pointer_);
    if (manager_) wl_proxy_marshal(manager_, destroyManager);
    if (manager_) wl_proxy_destroy(manager_);
    if (seat_) wl_proxy_destroy(seat_);
    if (registry_) wl_proxy_destroy(registry_);
    if (display_) {
        wl_display_roundtrip(display_);
        wl_display_disconnect(display_);
    }
}

void VirtualPointer::flush() { wl_display_roundtrip(display_); }

void VirtualPointer::moveTo(QPoint at) {
    if (!pointer_) return;
    // The position counts relative to the size sent with it: (960, 540) of 1920 by 1080 is the
    // centre. Negative coordinates would wrap in the casts.
    wl_proxy_marshal(pointer_, motionAbsolute, time_++, static_cast<uint32_t>(at.x()),
                     static_cast<uint32_t>(at.y()), static_cast<uint32_t>(output_.width()),
                     static_cast<uint32_t>(output_.height()));
    wl_proxy_marshal(pointer_, frame);
    flush();
}

void VirtualPointer::click(QPoint at) {
    if (!pointer_) return;
    moveTo(at);
    // time_ counts events, not milliseconds: on a new object the move gets 1, the press 2 and the
    // release 3.
    wl_proxy_marshal(pointer_, button, time_++, leftButton, 1u);
    wl_proxy_marshal(pointer_, frame);
    flush();
    wl_proxy_marshal(pointer_, button, time_++, leftButton, 0u);
    wl_proxy_marshal(pointer_, frame);
    flush();
}

}  // namespace lark::test
