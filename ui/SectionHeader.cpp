/*
 * Draws one line of title text inside fixed padding, eliding it when the width runs short. The
 * size hint is built from the same font and padding as the painting, so the two agree.
 */
#include "ui/SectionHeader.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
QFont headerFont() { return Theme::font(11, Weight::semibold); }
constexpr double padX = 8, padTop = 8, padBottom = 2;
}  // namespace

SectionHeader::SectionHeader(QString title, QWidget* parent)
    : QWidget(parent), title_(std::move(title)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title_);
}

void SectionHeader::setTitle(QString title) {
    title_ = std::move(title);
    setAccessibleName(title_);
    update();
}

QSize SectionHeader::sizeHint() const {
    const QFontMetricsF m(headerFont());
    // Rounded up, because losing a fraction of a pixel could elide a title that was given exactly
    // its hinted width.
    return {static_cast<int>(std::ceil(m.horizontalAdvance(title_) + 2 * padX)),
            static_cast<int>(std::ceil(m.height() + padTop + padBottom))};
}

// Zero width lets a layout squeeze the header narrower than its title; the height is kept.
QSize SectionHeader::minimumSizeHint() const { return {0, sizeHint().height()}; }

void SectionHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(headerFont());
    p.setPen(Theme::secondary(this));
    const QRectF r = QRectF(rect()).adjusted(padX, padTop, -padX, -padBottom);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(headerFont()).elidedText(title_, Qt::ElideRight, r.width()));
}

}  // namespace lark::ui
