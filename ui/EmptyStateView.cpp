/*
 * Measures, lays out and paints a centred column of a symbol, a title and an optional message.
 * contentSize() measures the column; sizeHint() adds the padding to it and layoutIn() centres it
 * in a given size. Painting follows those rectangles, so measuring and drawing must use the same
 * fonts and wrapping.
 */
#include "ui/EmptyStateView.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "ui/Icons.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
QFont titleFont() { return Theme::font(14, Weight::semibold); }
QFont messageFont() { return Theme::font(12); }

QSizeF messageSize(const QString& message) {
    const QFontMetricsF m(messageFont());
    // The height of 1e6 is practically unlimited, so the text wraps by width alone. Rounding up
    // keeps a fraction of a pixel from forcing another line break when the text is drawn into this
    // size.
    const QRectF r = m.boundingRect(QRectF(0, 0, EmptyStateView::messageWidth, 1e6),
                                    Qt::AlignHCenter | Qt::TextWordWrap, message);
    return {std::ceil(r.width()), std::ceil(r.height())};
}
}  // namespace

EmptyStateView::EmptyStateView(std::string symbol, QString title, std::optional<QString> message,
                               QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), title_(std::move(title)),
      message_(std::move(message)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(message_ ? title_ + QStringLiteral(", ") + *message_ : title_);
}

void EmptyStateView::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    // The symbol's square has a fixed size, so a repaint is enough; the text setters also have to
    // announce a new size hint.
    update();
}

void EmptyStateView::setTitle(QString title) {
    title_ = std::move(title);
    updateGeometry();
    update();
}

void EmptyStateView::setMessage(std::optional<QString> message) {
    message_ = std::move(message);
    updateGeometry();
    update();
}

QSizeF EmptyStateView::contentSize() const {
    const QFontMetricsF tm(titleFont());
    double w = std::max(symbolSize, std::ceil(tm.horizontalAdvance(title_)));
    // With a title 17 high and a message 15 high this comes to 28 + 8 + 17 = 53, then 53 + 8 + 15
    // = 76. Without a message its spacing is left out too.
    double h = symbolSize + spacing + std::ceil(tm.height());
    if (message_) {
        const QSizeF ms = messageSize(*message_);
        w = std::max(w, ms.width());
        h += spacing + ms.height();
    }
    return {w, h};
}

QSize EmptyStateView::sizeHint() const {
    const QSizeF c = contentSize();
    return {static_cast<int>(std::ceil(c.width() + 2 * padding)),
            static_cast<int>(std::ceil(c.height() + 2 * padding))};
}

EmptyStateView::Layout EmptyStateView::layoutIn(QSizeF size) const {
    const QSizeF c = contentSize();
    const double cx = size.width() / 2;
    // In a height of 300, content 76 high starts at 112; a title 17 high then starts at 148 and
    // the message at 173.
    double y = (size.height() - c.height()) / 2;
    Layout l;
    l.symbol = QRectF(cx - symbolSize / 2, y, symbolSize, symbolSize);
    y += symbolSize + spacing;
    const QFontMetricsF tm(titleFont());
    const double tw = std::ceil(tm.horizontalAdvance(title_));
    l.title = QRectF(cx - tw / 2, y, tw, std::ceil(tm.height()));
    y += l.title.height();
    if (message_) {
        const QSizeF ms = messageSize(*message_);
        y += spacing;
        l.message = QRectF(cx - ms.width() / 2, y, ms.width(), ms.height());
    }
    return l;
}

void EmptyStateView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Layout l = layoutIn(QSizeF(size()));
    Icons::paint(p, l.symbol, symbol_, Theme::tertiary(this));
    p.setFont(titleFont());
    p.setPen(Theme::primary(this));
    p.drawText(l.title, Qt::AlignCenter, title_);
    if (message_) {
        p.setFont(messageFont());
        p.setPen(Theme::secondary(this));
        p.drawText(l.message, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, *message_);
    }
}

}  // namespace lark::ui
