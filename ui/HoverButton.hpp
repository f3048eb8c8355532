#pragma once
// The base of the kit's painted buttons: a QAbstractButton of a fixed size hint that knows
// whether the pointer is over it (and repaints when that changes). Subclasses paint and size
// themselves.

#include <QAbstractButton>
#include <QEnterEvent>

namespace lark::ui {

class HoverButton : public QAbstractButton {
public:
    explicit HoverButton(QWidget* parent = nullptr) : QAbstractButton(parent) { setAttribute(Qt::WA_Hover); }

    bool hovering() const { return hovering_; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        hovering_ = true;
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        hovering_ = false;
        update();
    }

private:
    bool hovering_ = false;
};

}  // namespace lark::ui
