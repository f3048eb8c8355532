/*
 * Keeps the whole text and cuts it at each paint to the width the widget then has. The size hint
 * asks for room for all of it, while the minimum width is zero, so a layout may squeeze the label
 * and the cut takes over.
 */
#include "windows/ElidedLabel.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace lark::ui {

ElidedLabel::ElidedLabel(QFont font, Qt::TextElideMode mode, Ink ink, QWidget* parent)
    : QWidget(parent), mode_(mode), ink_(std::move(ink)) {
    setFont(font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QString ElidedLabel::shownText() const {
    return QFontMetricsF(font()).elidedText(text_, mode_, width());
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Rounded up, since a hint of 80 for a text 80.3 wide would already cut it.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))),
            static_cast<int>(std::ceil(metrics.height()))};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    p.setPen(ink_(this));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace lark::ui
