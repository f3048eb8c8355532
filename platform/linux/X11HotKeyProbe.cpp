/*
 * Finds out whether a key combination is free by grabbing it on the root window and reporting how
 * the X server responds. A registration opens the connection on first use, tries core grabs for
 * every lock variant, then XInput2 grabs if there is a master keyboard. It either keeps the full
 * set under a new reference or gives everything back. Unregistering and destruction release the
 * kept sets through the same helper.
 */
#include "platform/linux/X11HotKeyProbe.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/X11Connection.hpp"
#include "platform/linux/X11Keys.hpp"

namespace lark::linux_ {

namespace {

// Takes the first master keyboard listed. 0 stands for none, which is free for this use because
// XInput2 numbers real devices from 2.
int masterKeyboard(Display* display) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllMasterDevices, &count);
    int id = 0;
    for (int i = 0; i < count && id == 0; ++i) {
        if (devices[i].use == XIMasterKeyboard) id = devices[i].deviceid;
    }
    if (devices) XIFreeDeviceInfo(devices);
    return id;
}

// The XInput2 variants of a grab, one per modifier state.
std::vector<XIGrabModifiers> xiModifiers(const std::vector<unsigned int>& modifiers) {
    std::vector<XIGrabModifiers> out;
    for (unsigned int m : modifiers) out.push_back({int(m), 0});
    return out;
}

}  // namespace

X11HotKeyProbe::~X11HotKeyProbe() {
    if (!display_) return;
    for (const auto& [reference, grab] : grabs_) release(grab);
    XCloseDisplay(display_);
}

// Connects on demand: after a failure the next call tries again, after a success the same
// connection is kept. Without XInput2 the keyboard id stays 0, which switches off that half of the
// grabs while the core half still works.
bool X11HotKeyProbe::connected() {
    if (display_) return true;
    Display* display = openX11Display();
    if (!display) return false;
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    const bool xi2 = XQueryExtension(display, "XInputExtension", &opcode, &event, &error) &&
                     XIQueryVersion(display, &major, &minor) == Success;
    keyboard_ = xi2 ? masterKeyboard(display) : 0;
    display_ = display;
    return true;
}

// Undoes both kinds of grab for all variants, whether or not each was obtained, so it serves a
// half-finished registration as well. It sets a trap of its own; registerHotKey calls it after its
// trap blocks have ended.
void X11HotKeyProbe::release(const Grab& grab) {
    X11ErrorTrap trap(display_);
    const Window root = DefaultRootWindow(display_);
    for (unsigned int m : grab.modifiers) XUngrabKey(display_, grab.keycode, m, root);
    if (keyboard_) {
        auto modifiers = xiModifiers(grab.modifiers);
        XIUngrabKeycode(display_, keyboard_, grab.keycode, root, int(modifiers.size()), modifiers.data());
    }
    trap.sync();
}

platform::HotKeyRegistration X11HotKeyProbe::registerHotKey(std::uint32_t keyCode,
                                                            std::uint32_t modifiers,
                                                            platform::HotKeyID) {
    if (!connected()) return {platform::hotkeystatus::invalid, std::nullopt};
    const KeySym keysym = keysymForKeyCode(keyCode);
    const KeyCode keycode = keysym ? XKeysymToKeycode(display_, keysym) : 0;
    if (keycode == 0) return {platform::hotkeystatus::noKey, std::nullopt};

    const auto masks = modifierMasks(display_);
    const unsigned int base = x11Modifiers(modifiers, masks);
    Grab grab{keycode, {}};
    for (unsigned int lock : lockVariants(masks)) grab.modifiers.push_back(base | lock);

    const Window root = DefaultRootWindow(display_);
    int status = 0;
    {
        X11ErrorTrap trap(display_);
        for (unsigned int m : grab.modifiers) {
            XGrabKey(display_, keycode, m, root, False, GrabModeAsync, GrabModeAsync);
        }
        // All variants are sent before one sync, and the first error decides. A single variant
        // held elsewhere is enough to make the whole combination count as taken.
        const int error = trap.sync();
        if (error == BadAccess) {
            status = platform::hotkeystatus::exists;
        } else if (error != 0) {
            status = error;
        }
    }
    // A combination free for core grabs may still be held through XInput2, so the second kind is
    // tried only once the first has succeeded.
    if (status == 0 && keyboard_) {
        // Sized to hold a bit for each XInput2 event type up to XI_LASTEVENT; press and release
        // are the two requested.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
        XIEventMask mask{keyboard_, sizeof(bits), bits};
        auto variants = xiModifiers(grab.modifiers);
        X11ErrorTrap trap(display_);
        const int failed = XIGrabKeycode(display_, keyboard_, keycode, root, XIGrabModeAsync,
                                         XIGrabModeAsync, False, &mask, int(variants.size()),
                                         variants.data());
        const int error = trap.sync();
        if (failed > 0) {
            // Failed variants come back with their status: another client's grab is BadAccess or
            // AlreadyGrabbed.
            const int why = variants[0].status;
            status = (why == BadAccess || why == AlreadyGrabbed) ? platform::hotkeystatus::exists : why;
            // A failure reported with status 0 would pass for success below, so it is counted as
            // taken.
            if (status == 0) status = platform::hotkeystatus::exists;
        } else if (error != 0) {
            status = error == BadAccess ? platform::hotkeystatus::exists : error;
        }
    }
    if (status != 0) {
        // Whatever part we obtained goes back; releasing a variant held by another client leaves it
        // alone.
        release(grab);
        return {status, std::nullopt};
    }
    const auto reference = next_++;
    // The modifier list is kept with the keycode, so release later names exactly the variants
    // grabbed here, even if the keyboard's modifier mapping has changed since.
    grabs_.emplace(reference, std::move(grab));
    return {platform::hotkeystatus::ok, reference};
}

void X11HotKeyProbe::unregisterHotKey(std::uint64_t reference) {
    auto it = grabs_.find(reference);
    // An unknown reference, or one already unregistered, is ignored.
    if (it == grabs_.end() || !display_) return;
    release(it->second);
    grabs_.erase(it);
}

}  // namespace lark::linux_
