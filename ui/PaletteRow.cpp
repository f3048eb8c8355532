/*
 * Lays out and draws one palette row and reports pointer entry and clicks to its owner. The static
 * layout function is the one source of positions: painting places the parts by it, and the size
 * hint adds up the widths it yields. The static paint needs no widget, since it takes the fields
 * and a target rectangle. Changed fields go through describe before the repaint, which keeps the
 * accessible name in step with the picture.
 */
#include "ui/PaletteRow.hpp"

#include <QFontMetricsF>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

#include "ui/ColorTokens.hpp"
#include "ui/IconTile.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/Shapes.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
QFont titleFont() { return Theme::font(13, Weight::medium); }
QFont subtitleFont() { return Theme::font(13); }
QFont accessoryFont() { return Theme::font(12); }
constexpr double groupSpacing = 8;  // between title and subtitle
constexpr double minSpacer = 8;

// Rounded up so that a text given its own measured width is not cut for a fraction of a pixel.
double advance(const QFont& f, const QString& s) {
    return std::ceil(QFontMetricsF(f).horizontalAdvance(s));
}
}  // namespace

PaletteRow::PaletteRow(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    describe();
}

void PaletteRow::setFields(Fields fields) {
    // Equal fields end here, so an owner may pass the whole row again on each refresh without
    // causing a repaint.
    if (fields == fields_) return;
    fields_ = std::move(fields);
    describe();
    update();
}

void PaletteRow::setSelected(bool selected) {
    if (selected == fields_.isSelected) return;
    fields_.isSelected = selected;
    describe();
    update();
}

void PaletteRow::describe() {
    // One element that combines the texts of its parts, read as a button (KitAccessibility).
    QStringList parts{fields_.title};
    if (fields_.subtitle) parts << *fields_.subtitle;
    if (fields_.accessory) parts << *fields_.accessory;
    if (!fields_.keys.isEmpty()) parts << KeyCaps::label(fields_.keys);
    setAccessibleName(parts.join(QStringLiteral(", ")));
}

// The tile is fixed at the left, key caps and accessory take their widths from the right, and the
// title comes before the subtitle in what is left. In a row 400 wide with neither keys nor
// accessory, left is 42 and right 372, so the room is 330. A title of 100 then leaves the subtitle
// 222, starting at 150.
PaletteRow::Layout PaletteRow::layout(const Fields& f, double width) {
    Layout l;
    const double mid = height / 2;
    double left = padding;
    double right = width - padding;
    l.tile = QRectF(left, mid - tileSize / 2, tileSize, tileSize);
    left += tileSize + spacing;

    // Trailing items at their natural widths, from the right.
    if (!f.keys.isEmpty()) {
        const QSizeF caps = KeyCaps::sizeFor(f.keys);
        l.keys = QRectF(right - caps.width(), mid - caps.height() / 2, caps.width(), caps.height());
        right = l.keys.left() - spacing;
    }
    if (f.accessory) {
        const double w = advance(accessoryFont(), *f.accessory);
        const double h = std::ceil(QFontMetricsF(accessoryFont()).height());
        l.accessory = QRectF(right - w, mid - h / 2, w, h);
        right = l.accessory.left() - spacing;
    }
    // The spacer keeps at least its minimum; before it, the row's spacing after the group.
    right -= minSpacer + spacing;
    // In a very narrow row right can fall below left; the room is then 0 and the title gets an
    // empty rectangle.
    const double room = std::max(0.0, right - left);
    const double th = std::ceil(QFontMetricsF(titleFont()).height());
    const double titleWidth = std::min(room, advance(titleFont(), f.title));
    l.title = QRectF(left, mid - th / 2, titleWidth, th);
    if (f.subtitle) {
        const double start = l.title.right() + groupSpacing;
        const double w = std::min(std::max(0.0, room - titleWidth - groupSpacing),
                                  advance(subtitleFont(), *f.subtitle));
        // Without any width left the rectangle stays empty, which the painting and the size hint
        // take as absent.
        if (w > 0) l.subtitle = QRectF(start, mid - th / 2, w, th);
    }
    return l;
}

void PaletteRow::paint(QPainter& painter, const QRectF& rect, const Fields& f, bool dark) {
    const Layout l = layout(f, rect.width());
    // Shared by the direct path and the half-opacity path below, so both give the same picture. It
    // works from its own origin and changes the painter's state, which the caller must restore.
    auto draw = [&](QPainter& p, QPointF at) {
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(at);
        if (f.isSelected) {
            p.fillPath(Shapes::rounded(QRectF(0, 0, rect.width(), height), selectionRadius),
                       ColorTokens::selectionFill(dark));
        }
        IconTile::paint(p, l.tile, f.symbol, f.tint, f.isEnabled ? 1 : 0);
        const auto line = [&](const QRectF& r, const QFont& font, const QColor& c, const QString& s) {
            if (r.isEmpty()) return;
            p.setFont(font);
            p.setPen(c);
            // One pixel more than measured, for both the box and the eliding, keeps rounding from
            // putting dots on a text that fits.
            p.drawText(r.adjusted(0, 0, 1, 0), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(font).elidedText(s, Qt::ElideRight, r.width() + 1));
        };
        line(l.title, titleFont(), Theme::primary(dark), f.title);
        if (f.subtitle) line(l.subtitle, subtitleFont(), Theme::secondary(dark), *f.subtitle);
        if (f.accessory) line(l.accessory, accessoryFont(), Theme::secondary(dark), *f.accessory);
        if (!f.keys.isEmpty()) KeyCaps::paint(p, l.keys.topLeft(), l.keys.height(), f.keys, dark);
    };
    if (f.isEnabled) {
        painter.save();
        draw(painter, rect.topLeft());
        painter.restore();
        return;
    }
    // Half opacity applies to the row as one picture, selection fill included.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The layer is in device pixels; the extra pixel covers a fraction that toSize may round away.
    QImage layer((rect.size() * dpr).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        // The inner block ends this painter before the layer is drawn as an image.
        QPainter lp(&layer);
        draw(lp, QPointF(0, 0));
    }
    painter.save();
    // Multiplied, so an opacity the caller has already set still counts.
    painter.setOpacity(painter.opacity() * 0.5);
    painter.drawImage(rect.topLeft(), layer);
    painter.restore();
}

QSize PaletteRow::sizeHint() const {
    // At this width ordinary texts are not shortened, so their natural widths come back. A title
    // of 100 alone gives 170, and layout at 170 leaves it exactly 100 again; the sum must change
    // together with layout.
    const Layout l = layout(fields_, 10000);
    double natural = padding + tileSize + spacing + l.title.width();
    if (!l.subtitle.isEmpty()) natural += groupSpacing + l.subtitle.width();
    natural += spacing + minSpacer;
    if (!l.accessory.isEmpty()) natural += spacing + l.accessory.width();
    if (!l.keys.isEmpty()) natural += spacing + l.keys.width();
    return {static_cast<int>(std::ceil(natural + padding)), static_cast<int>(height)};
}

QSize PaletteRow::minimumSizeHint() const {
    return {static_cast<int>(padding * 2 + tileSize), static_cast<int>(height)};
}

void PaletteRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // height is the constant of the class here, which hides QWidget::height().
    paint(p, QRectF(0, 0, width(), height), fields_, Theme::isDark(this));
}

void PaletteRow::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (onHover) onHover();
}

void PaletteRow::mousePressEvent(QMouseEvent* event) {
    // Taken so that the release comes here; the click is the release inside the row.
    if (event->button() == Qt::LeftButton) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PaletteRow::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is dragged out and released elsewhere is no click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        if (onClick) onClick();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

}  // namespace lark::ui
