/*
 * Sends a paste chord or a mouse click to the desktop through XTest. A paste first finds out
 * whether the focus is in a terminal, which decides between Control+V and Control+Shift+V, then
 * lifts the modifiers that are down, sends the chord and presses them again. Each key event is
 * entered in the OwnKeyEvents ledger before it is sent. Without a display that has XTest, display_
 * stays null and the public methods answer false.
 */
#include "platform/linux/XTestSyntheticEvents.hpp"

#include "platform/linux/X11Connection.hpp"
#include "platform/linux/X11Keys.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace lark::linux_ {

namespace {

// WM_CLASS names of terminal emulators, lower case; they paste with Control+Shift+V.
constexpr std::array terminalClasses{
    "xterm", "uxterm", "urxvt", "rxvt", "gnome-terminal", "gnome-terminal-server", "konsole",
    "xfce4-terminal", "terminator", "tilix", "alacritty", "kitty", "st", "st-256color", "lxterminal",
    "mate-terminal", "qterminal", "sakura", "terminology", "wezterm", "org.wezfurlong.wezterm",
    "foot", "guake", "tilda", "yakuake", "cool-retro-term", "kgx", "org.gnome.console", "deepin-terminal",
};

// A null pointer becomes an empty string, as either part of a class hint may be missing.
std::string lower(const char* s) {
    std::string out = s ? s : "";
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Either half of WM_CLASS may match, and the whole name has to be equal: "XTerm" matches "xterm",
// but "xterm-2" does not.
bool isTerminalClass(Display* d, Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    const auto name = lower(hint.res_name), cls = lower(hint.res_class);
    XFree(hint.res_name);
    XFree(hint.res_class);
    return std::any_of(terminalClasses.begin(), terminalClasses.end(),
                       [&](const char* t) { return name == t || cls == t; });
}

// The window the window manager calls active, if it says.
Window activeWindow(Display* d) {
    // True means the atom is looked up and not created; None then says that no client has used the
    // name.
    const Atom property = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (property == None) return None;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window w = None;
    if (XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 1 && format == 32) {
        // Xlib returns items of format 32 as longs, the size of a Window, so the first item can be
        // read directly.
        w = *reinterpret_cast<Window*>(data);
    }
    if (data) XFree(data);
    return w;
}

}  // namespace

XTestSyntheticEvents::XTestSyntheticEvents(const char* displayName) {
    display_ = XOpenDisplay(displayName);
    int event = 0, error = 0, major = 0, minor = 0;
    if (display_ && !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        // Null is the mark for "cannot send" that the other methods test.
        display_ = nullptr;
    }
}

XTestSyntheticEvents::~XTestSyntheticEvents() {
    if (display_) XCloseDisplay(display_);
}

bool XTestSyntheticEvents::focusIsTerminal() {
    if (!display_) return false;
    // The focused window may be gone by the time it is asked about (a window closing as the
    // paste goes out): such a query fails, and is no reason to end the program.
    X11ErrorTrap trap(display_);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // The focus may sit on a child of the application's top-level window: look upwards.
    for (Window w = focus; w != None && w != PointerRoot;) {
        if (isTerminalClass(display_, w)) return true;
        Window root = None, parent = None, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(display_, w, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        // w was the top-level window, and the root itself is not examined.
        if (parent == root) break;
        w = parent;
    }
    // Reached when no window on the way up was a terminal, or when the focus was None or
    // PointerRoot.
    const Window active = activeWindow(display_);
    return active != None && isTerminalClass(display_, active);
}

bool XTestSyntheticEvents::canPostPaste() {
    return display_ && XKeysymToKeycode(display_, XK_Control_L) && XKeysymToKeycode(display_, XK_v);
}

bool XTestSyntheticEvents::postPaste() {
    if (!display_) return false;
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(display_, XK_v);
    // Zero means that the keyboard has no key for the keysym. Shift may be missing: the chord is
    // then the plain Control+V, even in a terminal.
    if (!control || !v) return false;
    const bool terminal = shift && focusIsTerminal();

    // The modifier keys that are down now (the dictation key among them, perhaps).
    std::array<char, 32> keys{};
    XQueryKeymap(display_, keys.data());
    std::vector<KeyCode> held;
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            const KeyCode k = map->modifiermap[i];
            // Keeps the modifier keys whose bit is set in the keymap: keycode 64 is bit 0 of byte
            // 8. A key can be listed under several modifiers, and the search keeps it from being
            // lifted twice.
            if (k && (keys[k / 8] & (1 << (k % 8))) && std::find(held.begin(), held.end(), k) == held.end()) {
                held.push_back(k);
            }
        }
        XFreeModifiermap(map);
    }

    // Announced first, so that our own key monitor knows these from the user's keys.
    const auto send = [this](KeyCode k, bool down) {
        OwnKeyEvents::shared().sending(k, down);
        XTestFakeKeyEvent(display_, k, down ? True : False, CurrentTime);
    };
    // A modifier still down would join the chord: with Alt held, the application would get
    // Control+Alt+V.
    for (KeyCode k : held) send(k, false);
    send(control, true);
    if (terminal) send(shift, true);
    send(v, true);
    send(v, false);
    // Released in the reverse order of the presses, so V goes up while its modifiers are still
    // down.
    if (terminal) send(shift, false);
    send(control, false);
    // Restores the state the server had, so that a key held through the paste counts as down
    // again.
    for (KeyCode k : held) send(k, true);
    // Flushes the requests and waits until the server has processed them; true does not tell
    // whether the application pasted.
    XSync(display_, False);
    return true;
}

bool XTestSyntheticEvents::postMouseClick(platform::MouseButton button, double x, double y) {
    if (!display_) return false;
    // Any button other than left is sent as button 3, the right one.
    const unsigned int number = button == platform::MouseButton::left ? 1 : 3;
    // Screen -1 is the one the pointer is on. The casts drop the fraction, so 10.9 becomes 10. The
    // motion comes first because a button event carries no position.
    XTestFakeMotionEvent(display_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    XTestFakeButtonEvent(display_, number, True, CurrentTime);
    XTestFakeButtonEvent(display_, number, False, CurrentTime);
    XSync(display_, False);
    return true;
}

}  // namespace lark::linux_
