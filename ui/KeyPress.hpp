#pragma once
// Keys as the keyboard-first windows see them.
//
// Modifiers follow Qt's convention inside the program, mapped one to one onto the key-cap
// symbols that actions declare: Control is "⌘", Meta (the Super key) is "⌃", Alt is "⌥" and
// Shift is "⇧". So an action that answers to "⌘", "K" runs on Ctrl+K. What a person sees is the
// Linux name of each key: displayCap turns "⌘" into "Ctrl", "⌃" into "Super", "⌥" into "Alt",
// "⇧" into "Shift" and "esc" into "Esc"; "↵", arrows, letters and every other key name stay
// as they are.
//
//     if (isEscape(e)) ...;
//     if (keyCaps(e) == action.keys) action.perform();
//     if (modifierMask(e) == Qt::ControlModifier && digitOf(e)) ...;   // Ctrl+1 ... Ctrl+9

#include <QKeyEvent>
#include <QString>
#include <QStringList>

#include <optional>

#include "platform/GlobalShortcuts.hpp"

namespace lark::ui {

// The modifiers that count for shortcuts: Shift, Control, Alt and Meta. Keypad, group switch and
// every other flag are dropped (keypad Enter is Enter, with no extra modifier).
Qt::KeyboardModifiers modifierMask(Qt::KeyboardModifiers modifiers);
inline Qt::KeyboardModifiers modifierMask(const QKeyEvent& e) { return modifierMask(e.modifiers()); }

bool isEscape(const QKeyEvent& e);
bool isReturn(const QKeyEvent& e);  // Return or the keypad's Enter
bool isDownArrow(const QKeyEvent& e);
bool isUpArrow(const QKeyEvent& e);
// 1 to 9 for a digit key (the number row or the keypad), whatever the modifiers.
std::optional<int> digitOf(const QKeyEvent& e);

// The key-cap texts of a key press: one symbol per held modifier, always in the order "⌃" (Meta),
// "⌥" (Alt), "⇧" (Shift), "⌘" (Control); then exactly one text for the key: "↵" for Return and
// keypad Enter, "⌫" for Backspace, "esc" for Escape, arrows as "↑", "↓", "←", "→", and
// otherwise the key's character ignoring modifiers (from QKeyEvent::key(), never text(): Ctrl+K
// gives a control character there), in upper case; an empty text for a key without one.
QStringList keyCaps(int key, Qt::KeyboardModifiers modifiers);
inline QStringList keyCaps(const QKeyEvent& e) { return keyCaps(e.key(), e.modifiers()); }

// The key caps of a global shortcut's combination (a virtual key code with Carbon modifier bits):
// the modifiers in the same order and symbols as keyCaps ("⌃" Control = Super, "⌥" Option = Alt,
// "⇧" Shift, "⌘" Command = Ctrl, right-hand bits alike), then the key as one cap: a letter, digit
// or sign of a US keyboard, "↵", "⌫", "esc", arrows, or a name such as "Space", "Tab" or "F12",
// never split into letters. A key code without a name gives an empty list.
QStringList shortcutCaps(const platform::Shortcut& shortcut);

// The Linux name a person sees on the cap of `key`.
QString displayCap(const QString& key);

}  // namespace lark::ui
