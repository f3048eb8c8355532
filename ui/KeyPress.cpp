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
    if (e.key() >= Qt::Key_1 && e.key() <= Qt::Key_9) return e.key() - Qt::Key_0;
    return std::nullopt;
}

QStringList keyCaps(int key, Qt::KeyboardModifiers modifiers) {
    QStringList caps;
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
        const char32_t c = static_cast<char32_t>(key);
        caps << QString::fromUcs4(&c, 1).toLower().toUpper();
    } else {
        caps << QString();
    }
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
        if (key == QString::fromUtf16(n.cap)) return QString::fromLatin1(n.shown);
    }
    return key;
}

}  // namespace lark::ui
