#pragma once
// A label with its shortcut: the label in the inherited font and colour, a flexible space of at
// least 8, and the key caps at the trailing edge (spacing 8 between the parts). It stretches to
// the width it is given.
//
//     new ShortcutHint("Open the palette", {"⌃", "⇧", " "});

#include <QStringList>
#include <QWidget>

class QLabel;

namespace lark::ui {

class KeyCaps;

class ShortcutHint final : public QWidget {
public:
    ShortcutHint(QString label, QStringList keys, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setKeys(QStringList keys);
    QLabel* labelWidget() const { return label_; }
    KeyCaps* keyCaps() const { return caps_; }

private:
    QLabel* label_;
    KeyCaps* caps_;
};

}  // namespace lark::ui
