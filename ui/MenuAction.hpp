#pragma once
// One runnable action with its presentation: identity within its list, the title of menus, the
// icon's symbol name, the key caps of its shortcut in the order keyCaps() produces (modifiers
// first, then the key; empty without a shortcut), whether it is drawn in red, and what it does
// (on the main thread).
//
//     MenuAction{"copy", "Copy to Clipboard", "doc.on.doc", {"⌘", "↵"}, false, [this] { copy(); }}

#include <QString>
#include <QStringList>

#include <functional>
#include <string>

class QKeyEvent;

namespace lark::ui {

struct MenuAction {
    std::string id;
    QString title;
    std::string symbol;
    QStringList keys;
    bool isDestructive = false;
    std::function<void()> perform;

    // True when the key press gives exactly this action's key caps (never for an action without
    // keys: a key press always has at least the key's own cap).
    bool matches(const QKeyEvent& event) const;
};

}  // namespace lark::ui
