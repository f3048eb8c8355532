/*
 * Measures, wraps, shortens and paints a block of text. The width comes from the one-line measure,
 * lines() wraps and cuts the text to that width, and size() and paint() each call lines() again.
 * Nothing is cached, so a changed field takes effect at the next call, and both must use the same
 * height formula to agree.
 */
#include "ui/LiveTranscript.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "ui/Text.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {

const QString ellipsis = QStringLiteral("…");

QStringList wrap(const QString& text, const QFont& font, double width) {
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the line's start and length are read, because setting it is
        // what fills the line with text.
        line.setLineWidth(width);
        lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

}  // namespace

QFont LiveTranscript::font() { return Theme::font(13, Weight::regular); }

double LiveTranscript::singleLineWidth() const {
    // Rounded up because width() also serves as the wrapping width: an advance of 120.3 gives 121,
    // leaving room for the last word.
    return std::ceil(QFontMetricsF(font()).horizontalAdvance(text));
}

double LiveTranscript::width() const {
    const double single = singleLineWidth();
    // With maxWidth 400, a one-line width of 250 stays 250 and 620 becomes 400.
    return single > 1 ? std::min(maxWidth, single) : unmeasuredWidth;
}

QStringList LiveTranscript::lines() const {
    // One empty line rather than none, so size() keeps the height of a line.
    if (text.isEmpty()) return {QString()};
    const QFont f = font();
    const double w = width();
    const int limit = std::max(1, maxLines);
    // Live text keeps its newest words: it loses its head.
    if (!prominent) return wrap(elidedHead(text, f, w, limit), f, w);
    QStringList all = wrap(text, f, w);
    if (all.size() <= limit) return all;
    // An offered text loses its tail: the longest beginning that fits with the ellipsis (more
    // text never needs fewer lines, so a binary search finds it).
    qsizetype low = 0, high = text.size();
    while (low < high) {
        // Rounding up makes the loop end: with low 4 and high 5 it tries 5, where rounding down
        // would try 4 forever.
        const qsizetype keep = (low + high + 1) / 2;
        if (wrap(text.left(keep) + ellipsis, f, w).size() <= limit) {
            low = keep;
        } else {
            high = keep - 1;
        }
    }
    // If no beginning fits, low is still 0 and the ellipsis stands alone.
    return wrap(text.left(low).trimmed() + ellipsis, f, w);
}

QSizeF LiveTranscript::size() const {
    const double lineHeight = QFontMetricsF(font()).height();
    const auto n = static_cast<double>(lines().size());
    return {width(), n * lineHeight + (n - 1) * lineSpacing};
}

void LiveTranscript::paint(QPainter& painter, const QRectF& frame, const QColor& color) const {
    const QStringList shown = lines();
    const QFontMetricsF metrics(font());
    const double lineHeight = metrics.height();
    const double height = shown.size() * lineHeight + (shown.size() - 1) * lineSpacing;
    painter.save();
    painter.setFont(font());
    painter.setPen(color);
    // Only the frame's left and bottom edges are used; text taller than the frame runs out over
    // its top.
    double y = frame.bottom() - height;
    for (const QString& line : shown) {
        painter.drawText(QPointF(frame.left(), y + metrics.ascent()), line);
        y += lineHeight + lineSpacing;
    }
    painter.restore();
}

}  // namespace lark::ui
