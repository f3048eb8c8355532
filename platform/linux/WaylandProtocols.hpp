/*
 * Gives the protocol objects distinct pointer types over libwayland's wl_proxy, so the compiler
 * picks the right destroy overload and refuses a source where a device is meant. A client binds a
 * manager with its wl_interface description, creates objects through it, attaches listeners to
 * those with events and then sends requests. Events reach the listeners while the connection is
 * dispatched.
 */
#pragma once
// The few Wayland protocol extensions our own clients speak, described for libwayland-client:
// the virtual keyboard (typing) and wlroots' data control (the clipboard without focus). Debian
// ships no description of either, so their interfaces are written out here from the protocols'
// documented requests and events, with thin call wrappers in the style of wayland-scanner's.

#include <wayland-client.h>

#include <cstdint>

extern "C" {
// Left incomplete on purpose of use: the pointers are really wl_proxy pointers under a cast, so
// nothing can look inside them.
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;
}

namespace lark::linux_::wayland {

extern const wl_interface virtualKeyboardManager;  // zwp_virtual_keyboard_manager_v1, v1
extern const wl_interface virtualKeyboard;         // zwp_virtual_keyboard_v1, v1
extern const wl_interface dataControlManager;      // zwlr_data_control_manager_v1, v2
extern const wl_interface dataControlDevice;       // zwlr_data_control_device_v1
extern const wl_interface dataControlSource;       // zwlr_data_control_source_v1
extern const wl_interface dataControlOffer;        // zwlr_data_control_offer_v1

// These values are those of wl_keyboard's keymap format and key state, which the virtual keyboard
// protocol reuses.
inline constexpr std::uint32_t keymapFormatXkbV1 = 1;
inline constexpr std::uint32_t keyReleased = 0;
inline constexpr std::uint32_t keyPressed = 1;

// --- events ------------------------------------------------------------------------------------

struct DataControlDeviceListener {
    // Comes before the selection event that names the same offer; attach the
    // DataControlOfferListener here, as the offer's MIME types follow at once.
    void (*dataOffer)(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
    // The offer is null when nothing is selected.
    void (*selection)(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
    // The device is no longer valid after this event and is to be destroyed.
    void (*finished)(void* data, zwlr_data_control_device_v1*);
    void (*primarySelection)(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
};

struct DataControlSourceListener {
    // The listener owns fd: it writes the data and closes it, or the reader keeps waiting for
    // more.
    void (*send)(void* data, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd);
    // The source is no longer the selection and can be destroyed.
    void (*cancelled)(void* data, zwlr_data_control_source_v1*);
};

struct DataControlOfferListener {
    void (*offer)(void* data, zwlr_data_control_offer_v1*, const char* mimeType);
};

// libwayland reads the listener as a plain array of function pointers indexed by event opcode, so
// a listener struct may hold nothing but such pointers, in event order. Both listener and data are
// kept as pointers, not copied, and have to live as long as the proxy delivers events. The result
// is 0, or -1 when the proxy already has a listener.
template <class Proxy, class Listener>
int addListener(Proxy* proxy, const Listener* listener, void* data) {
    return wl_proxy_add_listener(reinterpret_cast<wl_proxy*>(proxy),
                                 reinterpret_cast<void (**)(void)>(const_cast<Listener*>(listener)), data);
}

// --- requests ----------------------------------------------------------------------------------

zwp_virtual_keyboard_v1* createVirtualKeyboard(zwp_virtual_keyboard_manager_v1* manager, wl_seat* seat);
void keymap(zwp_virtual_keyboard_v1* keyboard, std::uint32_t format, int fd, std::uint32_t size);
void key(zwp_virtual_keyboard_v1* keyboard, std::uint32_t time, std::uint32_t key, std::uint32_t state);
void modifiers(zwp_virtual_keyboard_v1* keyboard, std::uint32_t depressed, std::uint32_t latched,
               std::uint32_t locked, std::uint32_t group);
void destroy(zwp_virtual_keyboard_v1* keyboard);
void destroy(zwp_virtual_keyboard_manager_v1* manager);

zwlr_data_control_source_v1* createDataSource(zwlr_data_control_manager_v1* manager);
zwlr_data_control_device_v1* getDataDevice(zwlr_data_control_manager_v1* manager, wl_seat* seat);
void destroy(zwlr_data_control_manager_v1* manager);
void setSelection(zwlr_data_control_device_v1* device, zwlr_data_control_source_v1* source);
void destroy(zwlr_data_control_device_v1* device);
void offer(zwlr_data_control_source_v1* source, const char* mimeType);
void destroy(zwlr_data_control_source_v1* source);
void receive(zwlr_data_control_offer_v1* offer, const char* mimeType, int fd);
void destroy(zwlr_data_control_offer_v1* offer);

}  // namespace lark::linux_::wayland
