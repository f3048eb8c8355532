/*
 * Fills its fixed-size rectangle with the hairline colour, which is looked up again at each paint.
 */
#include "ui/ActionBarDivider.hpp"

#include <QPainter>

#include "ui/ColorTokens.hpp"

namespace lark::ui {

ActionBarDivider::ActionBarDivider(QWidget* parent) : QWidget(parent) { setFixedSize(1, 16); }

void ActionBarDivider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorTokens::hairline(this));
}

}  // namespace lark::ui
