#pragma once
// The island that grows out of a camera housing: its outline (a body with a flat top spanning the
// whole width, concave corners flaring into the top edge and convex bottom corners), its corner
// radii, and its size closed (the housing) and open (around the capsule's content).

#include <QPainterPath>
#include <QRectF>
#include <QSizeF>

namespace lark::ui {

struct IslandRadii {
    double top = 0;
    double bottom = 0;
    bool operator==(const IslandRadii&) const = default;
};

// top = min(0.16 w, 0.42 h, 36); bottom = min(0.34 h, 0.72 max(h - top, 1), 0.2 w, 22).
IslandRadii islandCornerRadii(double width, double height);

struct IslandShape {
    double topRadius = 0;
    double bottomRadius = 0;

    // The outline filling `rect` (y grows downwards). An arc is drawn only for a radius above 0.5.
    QPainterPath path(const QRectF& rect) const;
};

struct IslandGeometry {
    QSizeF size;
    IslandRadii radii;
    bool operator==(const IslandGeometry&) const = default;
};

inline constexpr double islandMaxWidth = 560;
inline constexpr IslandRadii closedIslandRadii{0, 10};

// Open: content width + 80, at least the housing + 96, at most 560; band + content height + 12;
// closed: the housing itself with bottom corners of 10.
IslandGeometry islandGeometry(QSizeF content, double notchWidth, double band, bool open);

}  // namespace lark::ui
