/*
 * Computes seven bar heights from the level and draws them as a centred row. Nothing is stored
 * between calls, so equal levels give equal pictures.
 */
#include "ui/Waveform.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace lark::ui {

std::array<double, 7> Waveform::barHeights() const {
    std::array<double, 7> heights{};
    for (std::size_t i = 0; i < heights.size(); ++i) {
        if (!animated) {
            heights[i] = flatHeight;
            continue;
        }
        // At level 0.5 the third bar has a swing of about 0.756, so 0.756 x 14.4 + 4 gives about
        // 14.9. From level 0.625 the amplitude is capped and only the sine still varies.
        const double swing = std::abs(std::sin(1.7 * static_cast<double>(i) + 12 * level)) * 0.25 + 0.75;
        heights[i] = swing * (std::min(1.6 * level, 1.0) * 18 * weights[i]) + 4;
    }
    return heights;
}

void Waveform::paint(QPainter& painter, const QRectF& rect, const QColor& color) const {
    const auto heights = barHeights();
    // Seven bars and six gaps of 3 make 39, whatever the width of rect.
    const double total = heights.size() * barWidth + (heights.size() - 1) * spacing;
    double x = rect.center().x() - total / 2;
    QColor fill = color;
    fill.setAlphaF(static_cast<float>(color.alphaF() * 0.85));
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    for (double h : heights) {
        const QRectF bar(x, rect.center().y() - h / 2, barWidth, h);
        painter.drawRoundedRect(bar, barWidth / 2, barWidth / 2);
        x += barWidth + spacing;
    }
    painter.restore();
}

}  // namespace lark::ui
