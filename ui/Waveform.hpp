#pragma once
// The level meter of the listening row: seven bars whose heights follow the input level.

#include <QColor>
#include <QRectF>

#include <array>

class QPainter;

namespace lark::ui {

struct Waveform {
    static constexpr std::array<double, 7> weights{0.45, 0.75, 1.0, 0.85, 0.6, 0.9, 0.5};
    static constexpr double barWidth = 3;
    static constexpr double spacing = 3;
    static constexpr double flatHeight = 6;

    double level = 0;  // the peak of the latest capture buffer
    bool animated = false;

    // Animated: (|sin(1.7 i + 12 L)| x 0.25 + 0.75) x (min(1.6 L, 1) x 18 x weight(i)) + 4, so
    // silence gives 4 points; still: 6 points each.
    std::array<double, 7> barHeights() const;
    // The bars centred in `rect`, as capsules filled with `color` at 0.85.
    void paint(QPainter& painter, const QRectF& rect, const QColor& color) const;
};

}  // namespace lark::ui
