/*
 * Turns key presses and global shortcuts into lists of key caps that can be compared with declared
 * shortcuts or shown to a person. A key event goes through keyCaps, which reads Qt key codes and
 * flags; a global shortcut goes through shortcutCaps, which looks its virtual key code up in
 * keyNames. Both put the modifiers first in one fixed order and the key last, because such lists
 * are compared element by element. displayCap then renames a single cap for display, so
 * comparisons must use the caps as they were before it. No function here keeps state between
 * calls.
 */
#include "ui/KeyPress.hpp"

namespace lark::ui {

Qt::KeyboardModifiers modifierMask(Qt::KeyboardModifiers modifiers) {
    return modifiers &
           (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

bool isEscape(const QKeyEvent& e) { return e.key() == Qt::Key_Escape; }

bool isReturn(const QKeyEvent& e) { return e.key() == Qt::Key_Return || e.key() == Qt::Key_Enter; }

bool isDownArrow(const QKeyEvent& e) { return e.key() == Qt::Key_Down; }

bool isUpArrow(const QKeyEvent& e) { return e.key() == Qt::Key_Up; }

std::optional<int> digitOf(const QKeyEvent& e) {
    // Qt numbers the digit keys consecutively, so Key_7 - Key_0 gives 7. Key_0 itself lies below
    // the range and gives no digit.
    if (e.key() >= Qt::Key_1 && e.key() <= Qt::Key_9) return e.key() - Qt::Key_0;
    return std::nullopt;
}

QStringList keyCaps(int key, Qt::KeyboardModifiers modifiers) {
    QStringList caps;
    // Each flag is tested by itself, so callers need not run modifierMask first: a keypad flag
    // simply adds no cap. Shift+Control+K becomes "⇧", "⌘", "K", in whatever order the keys went
    // down.
    if (modifiers & Qt::MetaModifier) caps << QStringLiteral("⌃");
    if (modifiers & Qt::AltModifier) caps << QStringLiteral("⌥");
    if (modifiers & Qt::ShiftModifier) caps << QStringLiteral("⇧");
    if (modifiers & Qt::ControlModifier) caps << QStringLiteral("⌘");
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter: caps << QStringLiteral("↵"); return caps;
        case Qt::Key_Backspace: caps << QStringLiteral("⌫"); return caps;
        case Qt::Key_Escape: caps << QStringLiteral("esc"); return caps;
        case Qt::Key_Up: caps << QStringLiteral("↑"); return caps;
        case Qt::Key_Down: caps << QStringLiteral("↓"); return caps;
        case Qt::Key_Left: caps << QStringLiteral("←"); return caps;
        case Qt::Key_Right: caps << QStringLiteral("→"); return caps;
        default: break;
    }
    // Printable keys carry their Unicode value (letters in upper case); the rest (function keys,
    // modifiers alone) have no character.
    if (key > 0 && key < Qt::Key_Escape && QChar::isPrint(static_cast<char32_t>(key))) {
        // The value is a full code point, which may need two UTF-16 units, hence fromUcs4. Space
        // (32) counts as printable and becomes the cap " ", which displayCap shows as "Space".
        const char32_t c = static_cast<char32_t>(key);
        caps << QString::fromUcs4(&c, 1).toLower().toUpper();
    } else {
        // The empty cap keeps the key's place in the list: Control+F5 gives "⌘" and "", which
        // cannot equal a list holding "⌘" alone.
        caps << QString();
    }
    return caps;
}

namespace {

// The key at each virtual key code of a US keyboard, as its cap reads.
struct KeyName {
    std::uint32_t code;
    const char16_t* cap;
};
// The codes have gaps (10 and 52, for example) and each appears once. Caps do repeat: 18 and 83
// both read "1", 36 and 76 both read "↵", so a cap cannot be turned back into its code.
constexpr KeyName keyNames[] = {
    {0, u"A"},       {1, u"S"},        {2, u"D"},        {3, u"F"},       {4, u"H"},
    {5, u"G"},       {6, u"Z"},        {7, u"X"},        {8, u"C"},       {9, u"V"},
    {11, u"B"},      {12, u"Q"},       {13, u"W"},       {14, u"E"},      {15, u"R"},
    {16, u"Y"},      {17, u"T"},       {18, u"1"},       {19, u"2"},      {20, u"3"},
    {21, u"4"},      {22, u"6"},       {23, u"5"},       {24, u"="},      {25, u"9"},
    {26, u"7"},      {27, u"-"},       {28, u"8"},       {29, u"0"},      {30, u"]"},
    {31, u"O"},      {32, u"U"},       {33, u"["},       {34, u"I"},      {35, u"P"},
    {36, u"↵"},      {37, u"L"},       {38, u"J"},       {39, u"'"},      {40, u"K"},
    {41, u";"},      {42, u"\\"},     {43, u","},       {44, u"/"},      {45, u"N"},
    {46, u"M"},      {47, u"."},       {48, u"Tab"},     {49, u"Space"},  {50, u"`"},
    {51, u"⌫"},      {53, u"esc"},     {64, u"F17"},     {65, u"."},      {67, u"*"},
    {69, u"+"},      {71, u"Clear"},   {75, u"/"},       {76, u"↵"},      {78, u"-"},
    {79, u"F18"},    {80, u"F19"},     {81, u"="},       {82, u"0"},      {83, u"1"},
    {84, u"2"},      {85, u"3"},       {86, u"4"},       {87, u"5"},      {88, u"6"},
    {89, u"7"},      {90, u"F20"},     {91, u"8"},       {92, u"9"},      {96, u"F5"},
    {97, u"F6"},     {98, u"F7"},      {99, u"F3"},      {100, u"F8"},    {101, u"F9"},
    {103, u"F11"},   {105, u"F13"},    {106, u"F16"},    {107, u"F14"},   {109, u"F10"},
    {111, u"F12"},   {113, u"F15"},    {114, u"Insert"}, {115, u"Home"},  {116, u"Page Up"},
    {117, u"⌦"},     {118, u"F4"},     {119, u"End"},    {120, u"F2"},    {121, u"Page Down"},
    {122, u"F1"},    {123, u"←"},      {124, u"→"},      {125, u"↓"},     {126, u"↑"},
};

}  // namespace

QStringList shortcutCaps(const platform::Shortcut& shortcut) {
    namespace carbon = platform::carbon;
    const KeyName* name = nullptr;
    for (const KeyName& k : keyNames) {
        if (k.code == shortcut.keyCode) name = &k;
    }
    // Checked before any modifier is added, so an unnamed key code gives no caps at all instead of
    // a list of bare modifiers.
    if (!name) return {};
    const std::uint32_t m = shortcut.modifiers;
    QStringList caps;
    // Either side's bit gives the same single cap, even when both are set. Key code 40 with
    // shiftKey and cmdKey becomes "⇧", "⌘", "K".
    if (m & (carbon::controlKey | carbon::rightControlKey)) caps << QStringLiteral("⌃");
    if (m & (carbon::optionKey | carbon::rightOptionKey)) caps << QStringLiteral("⌥");
    if (m & (carbon::shiftKey | carbon::rightShiftKey)) caps << QStringLiteral("⇧");
    if (m & carbon::cmdKey) caps << QStringLiteral("⌘");
    caps << QString::fromUtf16(name->cap);
    return caps;
}

QString displayCap(const QString& key) {
    struct Name {
        const char16_t* cap;
        const char* shown;
    };
    static const Name names[] = {{u"⌘", "Ctrl"}, {u"⌃", "Super"}, {u"⌥", "Alt"},
                                 {u"⇧", "Shift"}, {u"⎋", "Esc"},   {u"esc", "Esc"},
                                 {u" ", "Space"}};
    for (const Name& n : names) {
        // The whole cap must match, so a combination has to be passed one cap at a time: "⌘K" as
        // one string would come back unchanged.
        if (key == QString::fromUtf16(n.cap)) return QString::fromLatin1(n.shown);
    }
    return key;
}

}  // namespace lark::ui
