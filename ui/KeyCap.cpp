/*
 * Measures and draws a single key cap. The static sizeFor and paint do the work for this widget
 * and for KeyCaps, which draws caps without creating child widgets. Both use the same font and the
 * same displayCap text, and must keep doing so or the label would no longer fit its cap.
 */
#include "ui/KeyCap.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "ui/KeyPress.hpp"
#include "ui/Shapes.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
QFont capFont() { return Theme::font(11, Weight::medium); }
}  // namespace

KeyCap::KeyCap(QString key, QWidget* parent) : QWidget(parent), key_(std::move(key)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(displayCap(key_));
}

void KeyCap::setKey(QString key) {
    // An unchanged key costs no new layout or repaint.
    if (key == key_) return;
    key_ = std::move(key);
    setAccessibleName(displayCap(key_));
    // The new label may be wider, so the layout has to ask for sizeHint again.
    updateGeometry();
    update();
}

QSizeF KeyCap::sizeFor(const QString& key) {
    const QFontMetricsF metrics(capFont());
    const double text = metrics.horizontalAdvance(displayCap(key));
    // A text width of 31.2 becomes 32 + 10 = 42; one of 7.3 would give 18 and is raised to the
    // minimum of 20, so short keys stay square as long as the font is not taller.
    return {std::max(minimumEdge, std::ceil(text) + 2 * padding),
            std::max(minimumEdge, std::ceil(metrics.height()))};
}

// sizeFor yields whole numbers, so the rounding here loses nothing.
QSize KeyCap::sizeHint() const { return sizeFor(key_).toSize(); }

void KeyCap::paint(QPainter& painter, const QRectF& rect, const QString& key, bool dark) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(Shapes::rounded(rect, radius), Theme::withOpacity(Theme::base(dark), 0.08));
    painter.setFont(capFont());
    painter.setPen(Theme::secondary(dark));
    painter.drawText(rect, Qt::AlignCenter, displayCap(key));
    painter.restore();
}

void KeyCap::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QSizeF size = sizeFor(key_);
    // Centres the cap at its own size when the widget has been given more room, instead of
    // stretching it.
    paint(p, QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size),
          key_, Theme::isDark(this));
}

}  // namespace lark::ui
