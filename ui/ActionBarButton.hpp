#pragma once
// A button of the action bar, without platform chrome: the title at 12 pt (semibold in the
// primary colour when primary, medium in the secondary colour otherwise), spacing 6, its key
// caps; padded 6 left and right and 4 top and bottom; a rounded rectangle (radius 6) of the hover
// fill behind it while the pointer is over it. A click anywhere on it runs the action.
//
//     new ActionBarButton("Paste", {"↵"}, true, [this] { paste(); });

#include <QStringList>

#include <functional>

#include "ui/HoverButton.hpp"

namespace lark::ui {

class ActionBarButton final : public HoverButton {
public:
    ActionBarButton(QString title, QStringList keys, bool isPrimary, std::function<void()> action,
                    QWidget* parent = nullptr);

    const QStringList& keys() const { return keys_; }
    bool isPrimary() const { return primary_; }
    void setTitle(const QString& title);
    void setKeys(QStringList keys);
    void setPrimary(bool primary);
    void setAction(std::function<void()> action) { action_ = std::move(action); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList keys_;
    bool primary_;
    std::function<void()> action_;
};

}  // namespace lark::ui
