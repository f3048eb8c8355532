/*
 * Draws an icon with one line of text to its right, sharing one font helper and the same icon and
 * spacing constants between measuring and painting, so the two must change together.
 */
#include "ui/AppBadge.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "ui/BrandIcon.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
QFont badgeFont() { return Theme::font(12); }
}  // namespace

AppBadge::AppBadge(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text_);
}

void AppBadge::setText(QString text) {
    // An unchanged text leaves before any relayout or repaint is requested.
    if (text == text_) return;
    text_ = std::move(text);
    setAccessibleName(text_);
    updateGeometry();
    update();
}

QSize AppBadge::sizeHint() const {
    const QFontMetricsF m(badgeFont());
    // Rounding up keeps the text from being elided at its own hinted width: an advance of 40.3
    // gives 66.3, so 67, which leaves 41 for the text.
    return {static_cast<int>(std::ceil(iconSize + spacing + m.horizontalAdvance(text_))),
            static_cast<int>(std::ceil(std::max(iconSize, m.height())))};
}

QSize AppBadge::minimumSizeHint() const {
    return {static_cast<int>(iconSize), sizeHint().height()};
}

void AppBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    BrandIcon::paint(p, QRectF(0, (height() - iconSize) / 2, iconSize, iconSize));
    const QRectF textRect(iconSize + spacing, 0, width() - iconSize - spacing, height());
    p.setFont(badgeFont());
    p.setPen(Theme::secondary(this));
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(badgeFont()).elidedText(text_, Qt::ElideRight, textRect.width()));
}

}  // namespace lark::ui
