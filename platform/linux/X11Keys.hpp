#pragma once
// Between the system's key vocabulary (virtual key codes, Carbon modifier bits, the Option keys and
// Escape) and X11's (keysyms, keycodes, modifier masks). No X11 header is included here.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

struct _XDisplay;

namespace lark::linux_ {

// The keysym of the key that a virtual key code names (the key at that place of a US keyboard);
// 0 for key codes without one.
unsigned long keysymForKeyCode(std::uint32_t keyCode);

// Which X modifier bits the Alt, Super and NumLock keys set on this display.
struct X11ModifierMasks {
    unsigned int alt = 0;
    unsigned int super = 0;
    unsigned int numLock = 0;
};
X11ModifierMasks modifierMasks(_XDisplay* display);

// The X modifier mask of Carbon modifier bits: Command is Control, Control is Super, Option is Alt,
// Shift is Shift; left and right alike.
unsigned int x11Modifiers(std::uint32_t carbonModifiers, const X11ModifierMasks& masks);
// The modifiers that decide a combination (Caps Lock and NumLock do not).
unsigned int significantModifiers(const X11ModifierMasks& masks);
// A combination held with each state of Caps Lock and NumLock.
std::array<unsigned int, 4> lockVariants(const X11ModifierMasks& masks);

// The keys the dictation key monitor hears about, by X keycode, as the keyboard maps them now:
// Alt_L the left Option key, Alt_R and ISO_Level3_Shift the right one, and Escape.
enum class WatchedKey : std::uint8_t { none, leftOption, rightOption, escape };
using WatchedKeys = std::array<WatchedKey, 256>;
WatchedKeys watchedKeys(_XDisplay* display);

// The key events this process sends through XTest (the paste chord, and the modifiers it lifts
// and puts back), so that our own key monitors can tell them from the user's keys: each monitor
// that listens when an event is sent matches it once, in the order sent, against the key events
// whose source device is an XTest device. What is not matched within a few seconds is forgotten.
class OwnKeyEvents {
public:
    using Listener = std::uint64_t;

    static OwnKeyEvents& shared();

    // Before the event goes to the server.
    void sending(unsigned keycode, bool press);

    Listener listen();
    void unlisten(Listener listener);
    // Whether a key event from an XTest device is the next one we sent, for this listener.
    bool isOwn(Listener listener, unsigned keycode, bool press);

private:
    struct Sent {
        unsigned keycode;
        bool press;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex_;
    std::map<Listener, std::deque<Sent>> expected_;
    Listener next_ = 1;
};

}  // namespace lark::linux_
