/*
 * Builds rounded paths and paints borders and soft shadows. A shadow is made by drawing the shape
 * into an image at device resolution, blurring its alpha and tinting the result; later calls with
 * the same key only draw the cached image. That cache is shared by all callers and has no lock, so
 * shadows must be painted from one thread at a time.
 */
#include "ui/Shapes.hpp"

#include <QHash>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lark::ui::Shapes {

namespace {

constexpr double extent = 1.28;   // where a corner's curve begins, in radii
constexpr double control = 0.693;  // its control points, as a fraction of that distance

// One pass of a box blur of `r` pixels along rows (then transposed by the caller).
void boxBlurRows(std::vector<float>& data, int w, int h, int r) {
    // Results are collected apart from the line, because the sliding sum must still subtract
    // original samples it has already passed.
    std::vector<float> row(w);
    const float scale = 1.0f / static_cast<float>(2 * r + 1);
    for (int y = 0; y < h; ++y) {
        float* line = &data[static_cast<std::size_t>(y) * w];
        float sum = 0;
        // Positions outside the row repeat its edge sample, so the window always holds 2r + 1
        // values.
        for (int x = -r; x <= r; ++x) sum += line[std::clamp(x, 0, w - 1)];
        for (int x = 0; x < w; ++x) {
            row[x] = sum * scale;
            // Slides the window by one sample, which keeps the cost independent of r: with r = 2
            // at x = 5, sample 8 enters and sample 3 leaves.
            sum += line[std::clamp(x + r + 1, 0, w - 1)] - line[std::clamp(x - r, 0, w - 1)];
        }
        std::copy(row.begin(), row.end(), line);
    }
}

// Swaps rows and columns, so the result is h wide and w high and the row blur can serve the
// vertical direction too.
std::vector<float> transposed(const std::vector<float>& data, int w, int h) {
    std::vector<float> out(data.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) out[static_cast<std::size_t>(x) * h + y] = data[y * w + x];
    }
    return out;
}

// A Gaussian blur of standard deviation `sigma`, as three box blurs in each direction.
void blur(std::vector<float>& alpha, int w, int h, double sigma) {
    // Three boxes of half-width r have a combined variance of r(r + 1). For sigma 8, r is 7 and
    // the deviation is the root of 56, about 7.5. The minimum of 1 keeps a tiny sigma from
    // blurring nothing.
    const int r = std::max(1, static_cast<int>(std::lround(sigma * 0.9)));
    for (int i = 0; i < 3; ++i) boxBlurRows(alpha, w, h, r);
    alpha = transposed(alpha, w, h);
    for (int i = 0; i < 3; ++i) boxBlurRows(alpha, h, w, r);
    alpha = transposed(alpha, h, w);
}

}  // namespace

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    if (rect.isEmpty()) return path;
    const double half = std::min(rect.width(), rect.height()) / 2;
    // Limited to half the shorter side so that neighbouring corners can meet but not overlap: on a
    // 100 by 20 rect a radius of 10 asks for 12.8 and gets 10.
    const double a = std::clamp(radius * extent, 0.0, half);
    if (a <= 0) {
        path.addRect(rect);
        return path;
    }
    const double c = a * (1 - control);  // control points' distance from the corner
    const double l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
    path.moveTo(l + a, t);
    path.lineTo(r - a, t);
    path.cubicTo(r - c, t, r, t + c, r, t + a);
    path.lineTo(r, b - a);
    path.cubicTo(r, b - c, r - c, b, r - a, b);
    path.lineTo(l + a, b);
    path.cubicTo(l + c, b, l, b - c, l, b - a);
    path.lineTo(l, t + a);
    path.cubicTo(l, t + c, l + c, t, l + a, t);
    path.closeSubpath();
    return path;
}

QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    const double r = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

void innerBorder(QPainter& painter, const QRectF& rect, double radius, const QColor& color,
                 double width) {
    // A rect no larger than the stroke has no room for an inset path.
    if (width <= 0 || rect.width() <= width || rect.height() <= width) return;
    const double h = width / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, width));
    // The pen is centred on its path, so insetting by half the width keeps the whole stroke inside
    // rect; the radius shrinks by the same amount to follow the outer corner.
    painter.drawPath(rounded(rect.adjusted(h, h, -h, -h), std::max(0.0, radius - h)));
    painter.restore();
}

void shadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double blurRadius,
            QPointF offset) {
    if (color.alpha() == 0 || shape.isEmpty()) return;
    if (blurRadius <= 0) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(shape.translated(offset), color);
        painter.restore();
        return;
    }
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QRectF bounds = shape.boundingRect();
    // Room for the blur to fade out before the image ends: at ratio 1 a blur radius of 16 gives
    // sigma 8 and boxes of 7, which reach 21 pixels in three passes, within the 32 added here.
    const double pad = blurRadius * 2;
    const QRectF area = bounds.adjusted(-pad, -pad, pad, pad);
    const int w = std::max(1, static_cast<int>(std::ceil(area.width() * dpr)));
    const int h = std::max(1, static_cast<int>(std::ceil(area.height() * dpr)));

    // Shadows are cached by shape, colour, softness and pixel ratio: rows and menus repaint often.
    static QHash<QString, QImage> cache;
    QString key;
    {
        QString shapeKey;
        for (int i = 0; i < shape.elementCount(); ++i) {
            const auto e = shape.elementAt(i);
            // Coordinates are taken relative to the bounds, so the same shape elsewhere on the
            // screen reuses its image.
            shapeKey += QString::number(e.x - bounds.left(), 'f', 2) + QLatin1Char(',') +
                        QString::number(e.y - bounds.top(), 'f', 2) + QLatin1Char(';');
        }
        key = shapeKey + QString::number(color.rgba(), 16) + QLatin1Char('/') +
              QString::number(blurRadius) + QLatin1Char('@') + QString::number(dpr);
    }
    auto it = cache.find(key);
    if (it == cache.end()) {
        QImage mask(w, h, QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            QPainter p(&mask);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(dpr, dpr);
            p.translate(-area.topLeft());
            // Only the alpha of this mask is read; the shadow's colour is applied after the blur.
            p.fillPath(shape, Qt::black);
        }
        std::vector<float> alpha(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
            for (int x = 0; x < w; ++x) alpha[y * w + x] = static_cast<float>(qAlpha(line[x]));
        }
        // The radius of a shadow is taken as twice the Gaussian's standard deviation.
        blur(alpha, w, h, blurRadius / 2 * dpr);
        QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < h; ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const double a = std::clamp(alpha[y * w + x] / 255.0, 0.0, 1.0) * color.alphaF();
                line[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(),
                                             static_cast<int>(std::lround(a * 255))));
            }
        }
        // Lets the image be drawn at its logical size: 200 pixels at ratio 2 cover 100 units.
        out.setDevicePixelRatio(dpr);
        // Emptied before the insertion, so the iterator used for drawing below stays valid.
        if (cache.size() > 256) cache.clear();
        it = cache.insert(key, out);
    }
    // The offset is left out of the key because it only moves the finished image.
    painter.drawImage(area.topLeft() + offset, *it);
}

}  // namespace lark::ui::Shapes
