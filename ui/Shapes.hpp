#pragma once
// The shapes the kit paints with: rounded rectangles with continuous (squircle-like) corners,
// inner borders that never enlarge a shape, and soft drop shadows.
//
//     p.fillPath(Shapes::rounded(r, 8), fill);
//     Shapes::innerBorder(p, r, 12, ColorTokens::hairline(this), 1);
//     Shapes::shadow(p, Shapes::rounded(r, 12), QColor(0, 0, 0, 51), 16, {0, 6});

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

class QPainter;

namespace lark::ui::Shapes {

// A rectangle with continuous corners of `radius`: each corner's curve starts 1.28 x radius from
// the corner and meets the edges without a jump in curvature. Radii too large for the rectangle
// are reduced so that the corners meet at the middle of the shorter edge (a capsule).
QPainterPath rounded(const QRectF& rect, double radius);
// A capsule: the shorter edge is fully rounded.
QPainterPath capsule(const QRectF& rect);

// A stroke of `width` inside the outline of rounded(rect, radius).
void innerBorder(QPainter& painter, const QRectF& rect, double radius, const QColor& color,
                 double width);

// A blurred copy of `shape` in `color`, `blurRadius` soft and moved by `offset`, drawn under
// whatever is painted next.
void shadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double blurRadius,
            QPointF offset);

}  // namespace lark::ui::Shapes
