/*
 * Draws a filled capsule button with a white symbol and title, and sizes it to fit them. Hover and
 * press states come from the base button and are read at each paint, so only the symbol and the
 * tint are stored here. The size hint and the painting use the same measures and must change
 * together.
 */
#include "ui/ProminentButton.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "ui/Icons.hpp"
#include "ui/Shapes.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
constexpr double symbolSize = 13;
constexpr double gap = 6;
constexpr double padX = 12;
constexpr double padY = 6;
}  // namespace

ProminentButton::ProminentButton(std::string symbol, QString title, QColor tint, QWidget* parent)
    : HoverButton(parent), symbol_(std::move(symbol)), tint_(tint) {
    setText(title);
    setFont(Theme::font(13, Weight::semibold));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
}

void ProminentButton::set(std::string symbol, QString title, QColor tint) {
    symbol_ = std::move(symbol);
    tint_ = tint;
    setText(title);
    setAccessibleName(title);
    // The new title may have another width, so the surrounding layout has to ask for the size
    // again.
    updateGeometry();
    update();
}

QSize ProminentButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // A title 50 wide gives 24 + 13 + 6 + 50 = 93.
    const double w = padX * 2 + symbolSize + gap + metrics.horizontalAdvance(text());
    const double h = padY * 2 + std::max(symbolSize, metrics.height());
    return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h))};
}

void ProminentButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = tint_;
    // Pressed comes before hovering, as the pointer is usually over the button in both cases.
    if (isDown()) fill = fill.darker(115);
    else if (hovering()) fill = fill.lighter(108);
    if (!isEnabled()) fill = Theme::withOpacity(fill, 0.5);
    const QRectF r = QRectF(rect());
    p.fillPath(Shapes::capsule(r), fill);
    const QFontMetricsF metrics(font());
    const double content = symbolSize + gap + metrics.horizontalAdvance(text());
    // Symbol and title are centred as one group: at 120 wide with a title of 50, the symbol starts
    // at 25.5 and the title at 44.5.
    double x = (r.width() - content) / 2;
    Icons::paint(p, QRectF(x, (r.height() - symbolSize) / 2, symbolSize, symbolSize), symbol_,
                 Qt::white);
    x += symbolSize + gap;
    p.setFont(font());
    p.setPen(Qt::white);
    p.drawText(QRectF(x, 0, r.width() - x, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace lark::ui
