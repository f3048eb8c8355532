/*
 * Paints a rounded panel in the window colour, either plain with a hairline border or as a
 * translucent glass effect. The static paint() does the drawing, so another widget can use the
 * same look as its own background without a GlassPanel child.
 */
#include "ui/GlassPanel.hpp"

#include <QLinearGradient>
#include <QPainter>

#include "ui/A11yPrefs.hpp"
#include "ui/ColorTokens.hpp"
#include "ui/Shapes.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

GlassPanel::GlassPanel(double cornerRadius, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius) {
    // Lets what is behind show through the material and outside the rounded corners.
    setAttribute(Qt::WA_TranslucentBackground);
    watch_ = A11yPrefs::shared().reduceTransparency.observe([this](bool) { update(); });
}

void GlassPanel::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    update();
}

void GlassPanel::paint(QPainter& painter, const QRectF& rect, double cornerRadius,
                       bool reduceTransparency, const QWidget* appearance) {
    const QPainterPath shape = Shapes::rounded(rect, cornerRadius);
    const QColor window = Theme::windowBackground(appearance);
    const bool dark = Theme::isDark(appearance);
    // The painter belongs to the caller, so its state is saved here and restored at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (reduceTransparency) {
        painter.fillPath(shape, window);
        Shapes::innerBorder(painter, rect, cornerRadius, ColorTokens::hairline(dark), 1);
    } else {
        // The material: the window colour let through at about three quarters, lit from above.
        painter.fillPath(shape, Theme::withOpacity(window, dark ? 0.74 : 0.7));
        // Runs straight down the left edge, so the white fades from top to bottom; in light mode
        // its opacity goes from 0.22 to 0.05, about 0.135 halfway.
        QLinearGradient sheen(rect.topLeft(), rect.bottomLeft());
        sheen.setColorAt(0, QColor::fromRgbF(1, 1, 1, dark ? 0.07f : 0.22f));
        sheen.setColorAt(1, QColor::fromRgbF(1, 1, 1, dark ? 0.01f : 0.05f));
        painter.fillPath(shape, sheen);
    }
    painter.restore();
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(rect()), cornerRadius_, A11yPrefs::shared().reduceTransparency.get(), this);
}

}  // namespace lark::ui
