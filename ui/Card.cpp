/*
 * Paints a rounded, bordered plate behind its children and imposes its padding on whatever layout
 * is installed, by watching the widget's own events.
 */
#include "ui/Card.hpp"

#include <QEvent>
#include <QLayout>
#include <QPainter>

#include <cmath>

#include "ui/ColorTokens.hpp"
#include "ui/Shapes.hpp"

namespace lark::ui {

Card::Card(double padding, QWidget* parent) : QWidget(parent), padding_(padding) {
    // The full width offered; only the height its content needs.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

bool Card::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::ChildAdded) {
        // Without a layout the event passes through unchanged, and a later one of these types
        // applies the padding.
        if (QLayout* l = layout()) {
            const int p = static_cast<int>(std::lround(padding_));
            // Margins set elsewhere on this layout are overwritten here. Changing them can request
            // another layout pass, which then finds them equal and settles.
            if (l->contentsMargins() != QMargins(p, p, p, p)) l->setContentsMargins(p, p, p, p);
        }
    }
    return QWidget::event(event);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.fillPath(Shapes::rounded(r, radius), ColorTokens::subtleFill(this));
    Shapes::innerBorder(p, r, radius, ColorTokens::hairline(this), 1);
}

}  // namespace lark::ui
