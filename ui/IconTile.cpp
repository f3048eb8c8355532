/*
 * Draws a white symbol on a rounded, tinted gradient square, either as a widget or through the
 * static paint into another painter. Both routes take their proportions from metrics and their
 * colour from desaturated, so they look alike. They differ in the shadow: the widget leaves it to
 * a graphics effect, which may draw outside the widget's frame, while the static call draws it
 * itself unless told not to. The effect keeps its own copy of the colour, so a change of tint or
 * saturation must go through updateShadow as well as a repaint.
 */
#include "ui/IconTile.hpp"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>

#include "ui/Icons.hpp"
#include "ui/Shapes.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {

// Moves each channel towards the colour's luminance and keeps alpha. Pure red at saturation 0
// becomes 0.2126 in all three channels; at 0.5 its red is 0.6063 and the other two 0.1063.
QColor desaturated(QColor c, double saturation) {
    // Values above 1 count as 1, so the mix never pushes a channel further away from the grey.
    if (saturation >= 1) return c;
    const double grey = 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
    auto mix = [&](double v) { return static_cast<float>(grey + (v - grey) * saturation); };
    return QColor::fromRgbF(mix(c.redF()), mix(c.greenF()), mix(c.blueF()), c.alphaF());
}

QColor mixed(QColor a, QColor b, double t) {
    auto m = [t](double x, double y) { return static_cast<float>(x + (y - x) * t); };
    return QColor::fromRgbF(m(a.redF(), b.redF()), m(a.greenF(), b.greenF()),
                            m(a.blueF(), b.blueF()), m(a.alphaF(), b.alphaF()));
}

}  // namespace

IconTile::IconTile(std::string symbol, QColor tint, double size, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), tint_(tint), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    // The shadow reaches outside the tile's frame: a graphics effect may draw there.
    updateShadow();
}

// A tile of 22 gets a corner radius of 6.16, a symbol of 11.44, a blur of 1.76 and an offset of
// 0.88.
IconTile::Metrics IconTile::metrics(double size) {
    return {0.28 * size, 0.52 * size, 0.08 * size, 0.04 * size};
}

void IconTile::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    update();
}

void IconTile::setTint(QColor tint) {
    tint_ = tint;
    updateShadow();
    update();
}

void IconTile::setSaturation(double saturation) {
    saturation_ = saturation;
    updateShadow();
    update();
}

// Reuses the installed effect and creates one only when there is none of this type. The widget
// owns the effect and deletes it when another is set.
void IconTile::updateShadow() {
    auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
    if (!effect) {
        effect = new QGraphicsDropShadowEffect(this);
        setGraphicsEffect(effect);
    }
    const Metrics m = metrics(size_);
    effect->setColor(Theme::withOpacity(desaturated(tint_, saturation_), 0.25));
    effect->setBlurRadius(m.shadowRadius);
    effect->setOffset(0, m.shadowOffset);
}

QSize IconTile::sizeHint() const {
    // Rounded up so a fractional tile is not cut off: 22.5 asks for 23, and paintEvent splits the
    // spare half point evenly between both sides.
    const int edge = static_cast<int>(std::ceil(size_));
    return {edge, edge};
}

void IconTile::paint(QPainter& painter, const QRectF& rect, const std::string& symbol,
                     QColor tint, double saturation, bool withShadow) {
    // The smaller edge sets the proportions, but the background fills the whole rect.
    const double size = std::min(rect.width(), rect.height());
    const Metrics m = metrics(size);
    const QColor colour = desaturated(tint, saturation);
    const QPainterPath shape = Shapes::rounded(rect, m.cornerRadius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Must come before the fill, which then covers the part of the shadow under the tile.
    if (withShadow) {
        Shapes::shadow(painter, shape, Theme::withOpacity(colour, 0.25), m.shadowRadius,
                       QPointF(0, m.shadowOffset));
    }
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, mixed(colour, QColor(255, 255, 255), 0.18));
    gradient.setColorAt(1, colour);
    painter.fillPath(shape, gradient);
    Shapes::innerBorder(painter, rect, m.cornerRadius, QColor::fromRgbF(1, 1, 1, 0.18f), 0.5);
    const QRectF box(rect.center().x() - m.symbolSize / 2, rect.center().y() - m.symbolSize / 2,
                     m.symbolSize, m.symbolSize);
    Icons::paint(painter, box, symbol, QColor(255, 255, 255));
    painter.restore();
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF r((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    // The graphics effect already casts this widget's shadow; drawing it here too would double it.
    paint(p, r, symbol_, tint_, saturation_, /*withShadow=*/false);
}

}  // namespace lark::ui
