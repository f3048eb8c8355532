/*
 * Translates key codes and modifier bits into X11's terms, finds the watched keys in the current
 * keyboard mapping, and keeps the ledger of key events this process sends. The translations hold
 * no state; those that depend on the keyboard ask the server at each call. The ledger is shared
 * between threads under one mutex and has a queue per listener: sending() appends to every queue,
 * and isOwn() consumes from the queue of the listener that asks. A listener must therefore be
 * registered before the events it is to recognise are sent.
 */
#include "platform/linux/X11Keys.hpp"

#include <utility>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace lark::linux_ {

namespace {

// Virtual key codes of the keys a shortcut can use, and the keysym at that place.
constexpr std::pair<std::uint32_t, KeySym> keyTable[] = {
    {0x00, XK_a},         {0x01, XK_s},          {0x02, XK_d},         {0x03, XK_f},
    {0x04, XK_h},         {0x05, XK_g},          {0x06, XK_z},         {0x07, XK_x},
    {0x08, XK_c},         {0x09, XK_v},          {0x0A, XK_section},   {0x0B, XK_b},
    {0x0C, XK_q},         {0x0D, XK_w},          {0x0E, XK_e},         {0x0F, XK_r},
    {0x10, XK_y},         {0x11, XK_t},          {0x12, XK_1},         {0x13, XK_2},
    {0x14, XK_3},         {0x15, XK_4},          {0x16, XK_6},         {0x17, XK_5},
    {0x18, XK_equal},     {0x19, XK_9},          {0x1A, XK_7},         {0x1B, XK_minus},
    {0x1C, XK_8},         {0x1D, XK_0},          {0x1E, XK_bracketright}, {0x1F, XK_o},
    {0x20, XK_u},         {0x21, XK_bracketleft}, {0x22, XK_i},        {0x23, XK_p},
    {0x24, XK_Return},    {0x25, XK_l},          {0x26, XK_j},         {0x27, XK_apostrophe},
    {0x28, XK_k},         {0x29, XK_semicolon},  {0x2A, XK_backslash}, {0x2B, XK_comma},
    {0x2C, XK_slash},     {0x2D, XK_n},          {0x2E, XK_m},         {0x2F, XK_period},
    {0x30, XK_Tab},       {0x31, XK_space},      {0x32, XK_grave},     {0x33, XK_BackSpace},
    {0x35, XK_Escape},    {0x40, XK_F17},        {0x41, XK_KP_Decimal}, {0x43, XK_KP_Multiply},
    {0x45, XK_KP_Add},    {0x4B, XK_KP_Divide},  {0x4C, XK_KP_Enter},  {0x4E, XK_KP_Subtract},
    {0x4F, XK_F18},       {0x50, XK_F19},        {0x51, XK_KP_Equal},  {0x52, XK_KP_0},
    {0x53, XK_KP_1},      {0x54, XK_KP_2},       {0x55, XK_KP_3},      {0x56, XK_KP_4},
    {0x57, XK_KP_5},      {0x58, XK_KP_6},       {0x59, XK_KP_7},      {0x5A, XK_F20},
    {0x5B, XK_KP_8},      {0x5C, XK_KP_9},       {0x60, XK_F5},        {0x61, XK_F6},
    {0x62, XK_F7},        {0x63, XK_F3},         {0x64, XK_F8},        {0x65, XK_F9},
    {0x67, XK_F11},       {0x69, XK_F13},        {0x6A, XK_F16},       {0x6B, XK_F14},
    {0x6D, XK_F10},       {0x6F, XK_F12},        {0x71, XK_F15},       {0x72, XK_Insert},
    {0x73, XK_Home},      {0x74, XK_Prior},      {0x75, XK_Delete},    {0x76, XK_F4},
    {0x77, XK_End},       {0x78, XK_F2},         {0x79, XK_Next},      {0x7A, XK_F1},
    {0x7B, XK_Left},      {0x7C, XK_Right},      {0x7D, XK_Down},      {0x7E, XK_Up},
};

// Shift, Option and Control have a second bit for the right-hand key; cmd stands for both sides.
constexpr std::uint32_t cmd = 0x100, shift = 0x200, option = 0x800, control = 0x1000,
                        rightShift = 0x2000, rightOption = 0x4000, rightControl = 0x8000;

}  // namespace

unsigned long keysymForKeyCode(std::uint32_t keyCode) {
    for (const auto& [code, keysym] : keyTable) {
        if (code == keyCode) return keysym;
    }
    // Equal to NoSymbol. Key code 0x34, for one, is not in the table and ends here.
    return 0;
}

// Reads the server's modifier map, which has eight rows (Shift, Lock, Control, Mod1 to Mod5) of
// max_keypermod keycodes each, and notes the rows in which the wanted keys appear.
X11ModifierMasks modifierMasks(_XDisplay* display) {
    X11ModifierMasks masks;
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                // With four keycodes per row, row 3 takes entries 12 to 15, and its bit 1 << 3 is
                // Mod1Mask.
                const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
                // Rows are padded with zeros, which are not keycodes.
                if (code == 0) continue;
                // Group 0, level 0: the keysym the key gives without Shift.
                const KeySym keysym = XkbKeycodeToKeysym(display, code, 0, 0);
                const unsigned int bit = 1u << modifier;
                if (keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L ||
                    keysym == XK_Meta_R) {
                    masks.alt |= bit;
                } else if (keysym == XK_Super_L || keysym == XK_Super_R) {
                    masks.super |= bit;
                } else if (keysym == XK_Num_Lock) {
                    masks.numLock |= bit;
                }
            }
        }
        XFreeModifiermap(map);
    }
    // The usual places, for a keyboard that maps none of them.
    if (!masks.alt) masks.alt = Mod1Mask;
    if (!masks.super) masks.super = Mod4Mask;
    if (!masks.numLock) masks.numLock = Mod2Mask;
    return masks;
}

// Builds the mask from nothing, so bits without an X11 counterpart here are dropped. Command with
// Shift (0x300) becomes ControlMask | ShiftMask, and setting both the left and right bit of a
// modifier gives the same mask as one of them.
unsigned int x11Modifiers(std::uint32_t carbon, const X11ModifierMasks& masks) {
    unsigned int mask = 0;
    if (carbon & cmd) mask |= ControlMask;
    if (carbon & (control | rightControl)) mask |= masks.super;
    if (carbon & (shift | rightShift)) mask |= ShiftMask;
    if (carbon & (option | rightOption)) mask |= masks.alt;
    return mask;
}

unsigned int significantModifiers(const X11ModifierMasks& masks) {
    return ShiftMask | ControlMask | masks.alt | masks.super;
}

std::array<unsigned int, 4> lockVariants(const X11ModifierMasks& masks) {
    // A passive X11 grab matches the exact modifier state, locks included, so a combination has to
    // be tried in all four. With NumLock on Mod2 these are 0, 2, 16 and 18, to be combined with
    // the modifiers of the shortcut.
    return {0u, unsigned(LockMask), masks.numLock, unsigned(LockMask) | masks.numLock};
}

// Entries stay at none for keycodes outside the display's range, for keys not watched, and for the
// whole table when the mapping cannot be read.
WatchedKeys watchedKeys(_XDisplay* display) {
    WatchedKeys keys{};
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return keys;
    for (int code = minCode; code <= maxCode && code < int(keys.size()); ++code) {
        // The mapping is one flat array with perCode keysyms per keycode, starting at minCode; the
        // first of each group is the unshifted one. With minCode 8 and perCode 7, keycode 64 is at
        // (64 - 8) * 7 = 392.
        const KeySym keysym = perCode > 0 ? map[(code - minCode) * perCode] : NoSymbol;
        if (keysym == XK_Alt_L) {
            keys[code] = WatchedKey::leftOption;
        } else if (keysym == XK_Alt_R || keysym == XK_ISO_Level3_Shift) {
            keys[code] = WatchedKey::rightOption;
        } else if (keysym == XK_Escape) {
            keys[code] = WatchedKey::escape;
        }
    }
    // Xlib allocated the array and leaves it to the caller to free.
    XFree(map);
    return keys;
}

namespace {
// Long enough for a busy server to deliver what we sent; short enough that an event that never
// arrives cannot hide a later key of the user's.
constexpr auto ownEventLifetime = std::chrono::seconds(3);
}  // namespace

OwnKeyEvents& OwnKeyEvents::shared() {
    static OwnKeyEvents ledger;
    return ledger;
}

// Must run before the event goes out: a tap reads on another thread and could otherwise see the
// event before its entry exists. Without listeners nothing is recorded.
void OwnKeyEvents::sending(unsigned keycode, bool press) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (auto& [listener, expected] : expected_) expected.push_back({keycode, press, now});
}

OwnKeyEvents::Listener OwnKeyEvents::listen() {
    std::lock_guard lock(mutex_);
    const Listener listener = next_++;
    // Creates the empty queue; sending() appends to queues that exist already.
    expected_[listener];
    return listener;
}

void OwnKeyEvents::unlisten(Listener listener) {
    std::lock_guard lock(mutex_);
    expected_.erase(listener);
}

// Drops entries that are too old, then looks for the first one with the same keycode and
// direction. A match is used up, so a second identical event needs an entry of its own.
bool OwnKeyEvents::isOwn(Listener listener, unsigned keycode, bool press) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = expected_.find(listener);
    if (it == expected_.end()) return false;
    auto& expected = it->second;
    while (!expected.empty() && now - expected.front().at > ownEventLifetime) expected.pop_front();
    // Events of ours arrive in the order sent; another XTest client's may come in between.
    for (auto e = expected.begin(); e != expected.end(); ++e) {
        if (e->keycode == keycode && e->press == press) {
            // Entries before the match go too, as their events were passed over or not asked
            // about. For a paste with Alt held the queue is Alt up, Control down, V down, V up,
            // Control up, Alt down. The key tap asks about Alt alone: the first question removes
            // one entry, the second finds Alt down and removes the remaining five.
            expected.erase(expected.begin(), e + 1);
            return true;
        }
    }
    return false;
}

}  // namespace lark::linux_
