/*
 * Paints a stroked mark on a rounded plate, with every proportion except the thin border derived
 * from the side length. The static paint does all the drawing, so other widgets can use it without
 * creating a BrandIcon; paintEvent only centres a square of the requested size in the widget and
 * calls it.
 */
#include "ui/BrandIcon.hpp"

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

#include "ui/BrandMark.hpp"
#include "ui/Shapes.hpp"

namespace lark::ui {

BrandIcon::BrandIcon(double size, QWidget* parent) : QWidget(parent), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

BrandIcon::Metrics BrandIcon::metrics(double s) {
    // For a side of 64 this gives radius 14, stroke 7 and insets 10 and 14, leaving the mark 44 by
    // 36.
    return {s * 14 / 64, s * 7 / 64, s * 10 / 64, s * 14 / 64};
}

QSize BrandIcon::sizeHint() const {
    const int edge = static_cast<int>(std::ceil(size_));
    return {edge, edge};
}

void BrandIcon::paint(QPainter& painter, const QRectF& rect) {
    // The shorter side sets the proportions, so a rectangle that isn't square still gets a stroke
    // and corners that fit.
    const Metrics m = metrics(std::min(rect.width(), rect.height()));
    // The painter belongs to the caller, so its pen, brush and hints are put back at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(Shapes::rounded(rect, m.cornerRadius), BrandMark::badgeBackground);
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, BrandMark::gradientStart);
    gradient.setColorAt(1, BrandMark::gradientEnd);
    QPen pen(QBrush(gradient), m.strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(BrandMark::path(rect.adjusted(m.insetX, m.insetY, -m.insetX, -m.insetY)));
    Shapes::innerBorder(painter, rect, m.cornerRadius, QColor::fromRgbF(1, 1, 1, 0.08f), 0.5);
    painter.restore();
}

void BrandIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF((width() - size_) / 2, (height() - size_) / 2, size_, size_));
}

}  // namespace lark::ui
