/*
 * Computes the size, corner radii and outline of the island. islandGeometry picks the size and
 * derives the radii from it; a caller hands those radii to an IslandShape, whose path clamps them
 * again to the rectangle it is given.
 */
#include "ui/IslandShape.hpp"

#include <algorithm>

namespace lark::ui {

IslandRadii islandCornerRadii(double width, double height) {
    // At 200 x 60 the top is min(32, 25.2, 36) = 25.2 and the bottom min(20.4, 25.06, 40, 22) =
    // 20.4.
    const double top = std::min({0.16 * width, 0.42 * height, 36.0});
    const double bottom =
        std::min({0.34 * height, 0.72 * std::max(height - top, 1.0), 0.2 * width, 22.0});
    return {top, bottom};
}

QPainterPath IslandShape::path(const QRectF& r) const {
    const double t = topRadius > 0 ? topRadius : 0;
    double b = bottomRadius > 0 ? bottomRadius : 0;
    // The body is narrower than the rect by t on each side, so both bottom corners must fit in
    // what is left, and each may take at most half the height below the top flare. The inner max
    // keeps b from going negative in a tiny rect.
    b = std::min({b, std::max(r.width() / 2 - t, 0.0), std::max(r.height() - t, 0.0) / 2});
    const double minX = r.left(), maxX = r.right(), minY = r.top(), maxY = r.bottom();
    // Qt's angles grow counter-clockwise on screen; the outline is traced clockwise.
    auto circle = [](double cx, double cy, double radius) {
        return QRectF(cx - radius, cy - radius, 2 * radius, 2 * radius);
    };

    QPainterPath p;
    p.moveTo(minX, minY);
    p.lineTo(maxX, minY);
    // Runs from the top right corner to (maxX - t, minY + t), where the body's straight side
    // begins.
    if (t > 0.5) p.arcTo(circle(maxX, minY + t, t), 90, 90);  // concave, into the top edge
    p.lineTo(maxX - t, maxY - b);
    if (b > 0.5) {
        p.arcTo(circle(maxX - t - b, maxY - b, b), 0, -90);
        p.lineTo(minX + t + b, maxY);
        p.arcTo(circle(minX + t + b, maxY - b, b), -90, -90);
    } else {
        p.lineTo(maxX - t, maxY);
        p.lineTo(minX + t, maxY);
    }
    p.lineTo(minX + t, minY + t);
    if (t > 0.5) p.arcTo(circle(minX, minY + t, t), 0, 90);
    p.closeSubpath();
    return p;
}

IslandGeometry islandGeometry(QSizeF content, double notchWidth, double band, bool open) {
    // The content size is ignored while closed.
    if (!open) return {QSizeF(notchWidth, band), closedIslandRadii};
    // The cap is applied last, so it wins over the housing's minimum. Content of 300 x 60 with a
    // housing of 200 and a band of 32 gives 380 x 104, with radii 36 and 22.
    const double width = std::min(std::max(content.width() + 80, notchWidth + 96), islandMaxWidth);
    const double height = band + content.height() + 12;
    return {QSizeF(width, height), islandCornerRadii(width, height)};
}

}  // namespace lark::ui
