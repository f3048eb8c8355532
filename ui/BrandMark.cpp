/*
 * Builds the mark as a path and derives the tray images from it. The path feeds one black image,
 * which trayIcon scales to each icon size and recolours through its alpha. A change to the points
 * therefore shows in everything drawn from the path.
 */
#include "ui/BrandMark.hpp"

#include <QPainter>
#include <QPixmap>

namespace lark::ui::BrandMark {

namespace {
struct Segment {
    QPointF end, c1, c2;
};
constexpr QPointF start{4, 4.5};
// Each entry lists its end point first, then the two controls. Points mirror around x = 22, as
// 12.5 and 31.5 do, and the controls beside each inner joint share its y, which keeps the curve
// smooth there.
constexpr Segment segments[] = {{{12.5, 25.5}, {6, 16.5}, {9, 25.5}},
                                {{22, 10.5}, {17, 25.5}, {19, 10.5}},
                                {{31.5, 25.5}, {25, 10.5}, {27, 25.5}},
                                {{40, 4.5}, {35, 25.5}, {38, 16.5}}};
}  // namespace

QPainterPath path(const QRectF& rect) {
    const double ux = rect.width() / 44, uy = rect.height() / 30;
    auto at = [&](QPointF p) { return QPointF(rect.left() + p.x() * ux, rect.top() + p.y() * uy); };
    QPainterPath out;
    out.moveTo(at(start));
    for (const Segment& s : segments) out.cubicTo(at(s.c1), at(s.c2), at(s.end));
    return out;
}

const QImage& menuBarImage() {
    static const QImage image = [] {
        constexpr qreal scale = 2;
        QImage img(QSize(20, 14) * scale, QImage::Format_ARGB32_Premultiplied);
        // With the ratio set before painting starts, the painter works in 20 by 14 units on 40 by
        // 28 pixels.
        img.setDevicePixelRatio(scale);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(Qt::black, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.drawPath(path(QRectF(0, 0, 20, 14).adjusted(1, 1.2, -1, -1.2)));
        return img;
    }();
    return image;
}

QIcon trayIcon(const QColor& ink) {
    QIcon icon;
    for (int edge : {16, 22, 24, 32, 48, 64}) {
        QPixmap pm(edge, edge);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // An edge of 16 gives 14.72 by 10.304, keeping the 20:14 shape, placed at 0.64 and 2.848.
        const double w = edge * 0.92, h = w * 14 / 20;
        const QRectF target((edge - w) / 2, (edge - h) / 2, w, h);
        p.drawImage(target, menuBarImage());
        // SourceIn keeps the alpha already drawn and takes the colour from the fill, so the ink
        // lands only on the mark, soft edges included.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(pm.rect(), ink);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace lark::ui::BrandMark
