/*
 * Paints a one-line title over a tinted capsule in a widget of fixed size. Measuring and painting
 * share badgeFont and the paddings, so a change to either reaches both.
 */
#include "ui/StatusBadge.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "ui/Shapes.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
QFont badgeFont() { return Theme::font(11, Weight::semibold); }
constexpr double padX = 7, padY = 3;
}  // namespace

StatusBadge::StatusBadge(QString title, QColor tint, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), tint_(tint) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title_);
}

void StatusBadge::setTitle(QString title) {
    title_ = std::move(title);
    setAccessibleName(title_);
    // The Fixed policy ties the widget to sizeHint, so the layout must hear that a new title
    // changed it; setTint only repaints because colour doesn't affect size.
    updateGeometry();
    update();
}

void StatusBadge::setTint(QColor tint) {
    tint_ = tint;
    update();
}

QSize StatusBadge::sizeHint() const {
    const QFontMetricsF m(badgeFont());
    // Rounded up so that no fraction is lost: an advance of 40.3 gives 54.3, so 55.
    return {static_cast<int>(std::ceil(m.horizontalAdvance(title_) + 2 * padX)),
            static_cast<int>(std::ceil(m.height() + 2 * padY))};
}

void StatusBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    p.fillPath(Shapes::capsule(r), Theme::withOpacity(tint_, 0.14));
    p.setFont(badgeFont());
    p.setPen(tint_);
    p.drawText(r.adjusted(padX, padY, -padX, -padY), Qt::AlignCenter, title_);
}

}  // namespace lark::ui
