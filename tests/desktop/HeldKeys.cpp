/*
 * Turns keysym names into keycodes to fake or read keys over one shared X connection, opened on
 * first use and kept open.
 */
#include "tests/desktop/HeldKeys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <array>

namespace lark::testing_desktop {

namespace {
Display* display() {
    static Display* d = XOpenDisplay(nullptr);
    return d;
}
KeyCode code(const char* keysym) {
    const KeySym sym = XStringToKeysym(keysym);
    // Keycode 0 covers an unknown name, an unmapped key and no display.
    return sym == NoSymbol || !display() ? 0 : XKeysymToKeycode(display(), sym);
}
}  // namespace

bool fakeKey(const char* keysym, bool down) {
    const KeyCode k = code(keysym);
    if (!k) return false;
    XTestFakeKeyEvent(display(), k, down ? True : False, CurrentTime);
    XSync(display(), False);
    return true;
}

bool isKeyDown(const char* keysym) {
    const KeyCode k = code(keysym);
    if (!k) return false;
    std::array<char, 32> keys{};
    XQueryKeymap(display(), keys.data());
    // One bit per keycode: 108 is byte 13, bit 4.
    return (keys[k / 8] & (1 << (k % 8))) != 0;
}

}  // namespace lark::testing_desktop
