/*
 * Matches the wanted shortcuts against key events from EvdevKeyboards. changed() turns them into a
 * list of Linux key codes with side-neutral modifier bits, and runs the keyboard reader only while
 * that list has entries. key() runs on the reader thread, keeps track of the held modifiers and
 * posts each match to the main executor, where fire() runs. The list is shared by both threads
 * under mutex_.
 */
#include "platform/linux/EvdevGlobalShortcuts.hpp"

#include <map>

#include <linux/input-event-codes.h>

namespace lark::linux_ {

namespace carbon = platform::carbon;

// Key code 0 is a real key here (A), while a result of 0 means no match, so callers test the
// result and not the argument. The codes do not follow key order: 22 gives KEY_6 and 23 gives
// KEY_5.
unsigned evdevKeyForKeyCode(std::uint32_t keyCode) {
    static const std::map<std::uint32_t, unsigned> keys{
        {0, KEY_A},          {1, KEY_S},          {2, KEY_D},          {3, KEY_F},
        {4, KEY_H},          {5, KEY_G},          {6, KEY_Z},          {7, KEY_X},
        {8, KEY_C},          {9, KEY_V},          {11, KEY_B},         {12, KEY_Q},
        {13, KEY_W},         {14, KEY_E},         {15, KEY_R},         {16, KEY_Y},
        {17, KEY_T},         {18, KEY_1},         {19, KEY_2},         {20, KEY_3},
        {21, KEY_4},         {22, KEY_6},         {23, KEY_5},         {24, KEY_EQUAL},
        {25, KEY_9},         {26, KEY_7},         {27, KEY_MINUS},     {28, KEY_8},
        {29, KEY_0},         {30, KEY_RIGHTBRACE}, {31, KEY_O},        {32, KEY_U},
        {33, KEY_LEFTBRACE}, {34, KEY_I},         {35, KEY_P},         {36, KEY_ENTER},
        {37, KEY_L},         {38, KEY_J},         {39, KEY_APOSTROPHE}, {40, KEY_K},
        {41, KEY_SEMICOLON}, {42, KEY_BACKSLASH}, {43, KEY_COMMA},     {44, KEY_SLASH},
        {45, KEY_N},         {46, KEY_M},         {47, KEY_DOT},       {48, KEY_TAB},
        {49, KEY_SPACE},     {50, KEY_GRAVE},     {51, KEY_BACKSPACE}, {53, KEY_ESC},
        {96, KEY_F5},        {97, KEY_F6},        {98, KEY_F7},        {99, KEY_F3},
        {100, KEY_F8},       {101, KEY_F9},       {103, KEY_F11},      {109, KEY_F10},
        {111, KEY_F12},      {115, KEY_HOME},     {116, KEY_PAGEUP},   {117, KEY_DELETE},
        {118, KEY_F4},       {119, KEY_END},      {120, KEY_F2},       {121, KEY_PAGEDOWN},
        {122, KEY_F1},       {123, KEY_LEFT},     {124, KEY_RIGHT},    {125, KEY_DOWN},
        {126, KEY_UP},
    };
    const auto it = keys.find(keyCode);
    return it == keys.end() ? 0 : it->second;
}

namespace {

// Command is Control, Control is Super, Option is Alt; left and right alike.
std::uint32_t modifierOf(unsigned code) {
    switch (code) {
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
        return carbon::cmdKey;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        return carbon::shiftKey;
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        return carbon::optionKey;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
        return carbon::controlKey;
    default:
        return 0;
    }
}

// Folds the right-hand bits into the plain ones and drops all others, so the result can be
// compared for equality with what modifierOf builds up. For example, cmdKey with rightShiftKey
// becomes cmdKey with shiftKey.
std::uint32_t sidesAlike(std::uint32_t modifiers) {
    if (modifiers & carbon::rightShiftKey) modifiers |= carbon::shiftKey;
    if (modifiers & carbon::rightOptionKey) modifiers |= carbon::optionKey;
    if (modifiers & carbon::rightControlKey) modifiers |= carbon::controlKey;
    return modifiers & (carbon::cmdKey | carbon::shiftKey | carbon::optionKey | carbon::controlKey);
}

}  // namespace

EvdevGlobalShortcuts::EvdevGlobalShortcuts(runtime::Executor& main, UserDefaults& defaults,
                                           EvdevKeyboards::Options options)
    : GlobalShortcutStore(defaults),
      main_(main),
      options_(std::move(options)),
      self_(std::make_shared<EvdevGlobalShortcuts*>(this)) {}

// Ends the reader thread before any member goes. Members are destroyed in reverse order, so self_
// would otherwise vanish first while key() could still be copying it.
EvdevGlobalShortcuts::~EvdevGlobalShortcuts() { keyboards_.reset(); }

void EvdevGlobalShortcuts::changed() {
    std::vector<Armed> armed;
    for (const auto& want : wanted()) {
        const unsigned key = evdevKeyForKeyCode(want.shortcut.keyCode);
        if (key != 0) armed.push_back({want.name, key, sidesAlike(want.shortcut.modifiers)});
    }
    // Taken now because armed is moved from below.
    const bool listen = !armed.empty();
    {
        // The lock must end before the reset below: that waits for the reader thread, which may
        // itself be waiting for this mutex in key().
        std::lock_guard lock(mutex_);
        armed_ = std::move(armed);
    }
    if (!listen) {
        keyboards_.reset();
    } else if (!keyboards_) {
        // No reader runs at this point, so this thread may write the field; from the next
        // statement on it belongs to the reader.
        modifiers_ = 0;
        keyboards_ = std::make_unique<EvdevKeyboards>(
            options_, [this](unsigned code, bool down) { key(code, down); });
    }
}

void EvdevGlobalShortcuts::key(unsigned code, bool down) {
    if (const std::uint32_t modifier = modifierOf(code)) {
        // Both sides set the same bit: it stays while either is held, a rare case taken lightly.
        modifiers_ = down ? modifiers_ | modifier : modifiers_ & ~modifier;
        return;
    }
    if (!down) return;
    std::lock_guard lock(mutex_);
    for (const Armed& armed : armed_) {
        // Equality, not a subset: with Control and Shift held, a shortcut on Control alone does
        // not fire.
        if (armed.key != code || armed.modifiers != modifiers_) continue;
        std::weak_ptr<EvdevGlobalShortcuts*> self = self_;
        // The name is copied because changed() may replace armed_ before the task runs. If the
        // object is gone by then, lock() yields null and nothing fires.
        main_.post([self, name = armed.name] {
            if (auto shortcuts = self.lock()) (*shortcuts)->fire(name);
        });
    }
}

}  // namespace lark::linux_
