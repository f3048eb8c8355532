/*
 * Describes the messages of two Wayland extensions as libwayland tables and sends their requests
 * through wl_proxy_marshal_flags. A message's place in its table is its opcode, so the tables, the
 * counts in the wl_interface definitions and the numbers passed by the wrappers must change
 * together. The managers create the keyboard, source and device objects, which take over the
 * manager's version, while offers come from the compositor through the device's data_offer event.
 * Requests are queued on the connection, so a caller has to flush or make a round trip before it
 * can count on the compositor seeing them.
 */
#include "platform/linux/WaylandProtocols.hpp"

namespace lark::linux_::wayland {

namespace {

// The argument types of each message: one entry per argument, the interface of an object or a
// new object, null for every other kind.
const wl_interface* noTypes[] = {nullptr, nullptr, nullptr, nullptr};
// One entry per argument in signature order: "on" is the seat, then the new keyboard.
// virtualKeyboard is defined further down, but its address is enough here.
const wl_interface* createKeyboardTypes[] = {&wl_seat_interface, &virtualKeyboard};
const wl_interface* createSourceTypes[] = {&dataControlSource};
const wl_interface* getDeviceTypes[] = {&dataControlDevice, &wl_seat_interface};
const wl_interface* sourceTypes[] = {&dataControlSource};
// Needed for the data_offer event as well: libwayland creates the offer's proxy itself and takes
// the interface from here.
const wl_interface* offerTypes[] = {&dataControlOffer};

const wl_message virtualKeyboardManagerRequests[] = {
    {"create_virtual_keyboard", "on", createKeyboardTypes},
};

// In a signature u is an unsigned integer and h a file descriptor, so "uhu" is format, descriptor,
// size. The four arguments of modifiers are as many as noTypes has entries for; a longer message
// needs a longer array.
const wl_message virtualKeyboardRequests[] = {
    {"keymap", "uhu", noTypes},
    {"key", "uuu", noTypes},
    {"modifiers", "uuuu", noTypes},
    {"destroy", "", noTypes},
};

const wl_message dataControlManagerRequests[] = {
    {"create_data_source", "n", createSourceTypes},
    {"get_data_device", "no", getDeviceTypes},
    {"destroy", "", noTypes},
};

// A question mark lets the next argument be null, and a leading 2 marks a message that exists from
// version 2 on.
const wl_message dataControlDeviceRequests[] = {
    {"set_selection", "?o", sourceTypes},
    {"destroy", "", noTypes},
    {"set_primary_selection", "2?o", sourceTypes},
};
// The event opcode indexes the listener's function pointers, so this order has to match the fields
// of DataControlDeviceListener.
const wl_message dataControlDeviceEvents[] = {
    {"data_offer", "n", offerTypes},
    {"selection", "?o", offerTypes},
    {"finished", "", noTypes},
    {"primary_selection", "2?o", offerTypes},
};

const wl_message dataControlSourceRequests[] = {
    {"offer", "s", noTypes},
    {"destroy", "", noTypes},
};
const wl_message dataControlSourceEvents[] = {
    {"send", "sh", noTypes},
    {"cancelled", "", noTypes},
};

const wl_message dataControlOfferRequests[] = {
    {"receive", "sh", noTypes},
    {"destroy", "", noTypes},
};
const wl_message dataControlOfferEvents[] = {
    {"offer", "s", noTypes},
};

template <class Proxy>
wl_proxy* proxy(Proxy* p) {
    return reinterpret_cast<wl_proxy*>(p);
}

// Passed along with each request; where the request creates an object, it becomes the new proxy's
// version.
template <class Proxy>
std::uint32_t versionOf(Proxy* p) {
    return wl_proxy_get_version(proxy(p));
}

// The flag makes libwayland send the request and destroy the proxy in one step, so p dangles
// afterwards. The opcode differs by interface: 3 for the keyboard, 2 for the data control manager,
// 1 for device, source and offer.
template <class Proxy>
void destroyRequest(Proxy* p, std::uint32_t opcode) {
    wl_proxy_marshal_flags(proxy(p), opcode, nullptr, versionOf(p), WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace

// Name, version, request count and table, event count and table. A count larger than its table
// would let libwayland read past the end.
const wl_interface virtualKeyboardManager = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, virtualKeyboardManagerRequests, 0, nullptr};
const wl_interface virtualKeyboard = {"zwp_virtual_keyboard_v1", 1, 4, virtualKeyboardRequests, 0, nullptr};
const wl_interface dataControlManager = {"zwlr_data_control_manager_v1", 2, 3, dataControlManagerRequests,
                                         0, nullptr};
const wl_interface dataControlDevice = {"zwlr_data_control_device_v1", 2, 3, dataControlDeviceRequests,
                                        4, dataControlDeviceEvents};
const wl_interface dataControlSource = {"zwlr_data_control_source_v1", 1, 2, dataControlSourceRequests,
                                        2, dataControlSourceEvents};
const wl_interface dataControlOffer = {"zwlr_data_control_offer_v1", 1, 2, dataControlOfferRequests,
                                       1, dataControlOfferEvents};

// --- the virtual keyboard ------------------------------------------------------------------------

zwp_virtual_keyboard_v1* createVirtualKeyboard(zwp_virtual_keyboard_manager_v1* manager, wl_seat* seat) {
    // The null holds the place of the new object's id, which libwayland fills in; it comes last
    // because the signature is "on".
    return reinterpret_cast<zwp_virtual_keyboard_v1*>(wl_proxy_marshal_flags(
        proxy(manager), 0, &virtualKeyboard, versionOf(manager), 0, seat, nullptr));
}

// libwayland duplicates fd while marshalling, so the caller still owns its descriptor and closes
// it.
void keymap(zwp_virtual_keyboard_v1* keyboard, std::uint32_t format, int fd, std::uint32_t size) {
    wl_proxy_marshal_flags(proxy(keyboard), 0, nullptr, versionOf(keyboard), 0, format, fd, size);
}

// The code is an evdev code, 8 less than the XKB keycode in the keymap. The protocol wants a
// keymap uploaded before the first key.
void key(zwp_virtual_keyboard_v1* keyboard, std::uint32_t time, std::uint32_t code, std::uint32_t state) {
    wl_proxy_marshal_flags(proxy(keyboard), 1, nullptr, versionOf(keyboard), 0, time, code, state);
}

void modifiers(zwp_virtual_keyboard_v1* keyboard, std::uint32_t depressed, std::uint32_t latched,
               std::uint32_t locked, std::uint32_t group) {
    wl_proxy_marshal_flags(proxy(keyboard), 2, nullptr, versionOf(keyboard), 0, depressed, latched, locked,
                           group);
}

void destroy(zwp_virtual_keyboard_v1* keyboard) { destroyRequest(keyboard, 3); }

// the manager has no destroy request: only our proxy goes
void destroy(zwp_virtual_keyboard_manager_v1* manager) { wl_proxy_destroy(proxy(manager)); }

// --- data control ----------------------------------------------------------------------------------

zwlr_data_control_source_v1* createDataSource(zwlr_data_control_manager_v1* manager) {
    return reinterpret_cast<zwlr_data_control_source_v1*>(
        wl_proxy_marshal_flags(proxy(manager), 0, &dataControlSource, versionOf(manager), 0, nullptr));
}

zwlr_data_control_device_v1* getDataDevice(zwlr_data_control_manager_v1* manager, wl_seat* seat) {
    // Here the placeholder for the new id comes first, since the signature is "no".
    return reinterpret_cast<zwlr_data_control_device_v1*>(
        wl_proxy_marshal_flags(proxy(manager), 1, &dataControlDevice, versionOf(manager), 0, nullptr, seat));
}

void destroy(zwlr_data_control_manager_v1* manager) { destroyRequest(manager, 2); }

// A null source is allowed by the "?o" signature and clears the selection.
void setSelection(zwlr_data_control_device_v1* device, zwlr_data_control_source_v1* source) {
    wl_proxy_marshal_flags(proxy(device), 0, nullptr, versionOf(device), 0, source);
}

void destroy(zwlr_data_control_device_v1* device) { destroyRequest(device, 1); }

// Called once per MIME type, before the source goes to setSelection; the protocol treats a later
// offer as an error.
void offer(zwlr_data_control_source_v1* source, const char* mimeType) {
    wl_proxy_marshal_flags(proxy(source), 0, nullptr, versionOf(source), 0, mimeType);
}

void destroy(zwlr_data_control_source_v1* source) { destroyRequest(source, 1); }

// With a pipe, the caller has to close its own write end after the request has gone out, or its
// read never reaches the end of the data.
void receive(zwlr_data_control_offer_v1* offer, const char* mimeType, int fd) {
    wl_proxy_marshal_flags(proxy(offer), 0, nullptr, versionOf(offer), 0, mimeType, fd);
}

void destroy(zwlr_data_control_offer_v1* offer) { destroyRequest(offer, 1); }

}  // namespace lark::linux_::wayland
