/*
 * Draws a separator by fixing one dimension to 1, letting the other expand, and filling the whole
 * widget. The colour is looked up at each paint, so a repaint picks up a changed one.
 */
#include "windows/Hairline.hpp"

#include <QPainter>

#include "ui/ColorTokens.hpp"

namespace lark::ui {

Hairline::Hairline(bool vertical, QWidget* parent) : QWidget(parent), vertical_(vertical) {
    if (vertical_) {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    } else {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
}

QSize Hairline::sizeHint() const { return vertical_ ? QSize(1, 0) : QSize(0, 1); }

void Hairline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorTokens::hairline(this));
}

}  // namespace lark::ui
