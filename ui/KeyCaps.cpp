/*
 * Lays out and draws a row of key caps within one widget, using KeyCap's static functions for each
 * cap. sizeFor and layout measure the caps in the same way and with the same spacing, so the
 * rectangles that paint fills match the room sizeHint asked for. Other widgets can call the static
 * functions to put a row into their own painting.
 */
#include "ui/KeyCaps.hpp"

#include <QPainter>

#include <cmath>

#include "ui/KeyCap.hpp"
#include "ui/KeyPress.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

KeyCaps::KeyCaps(QStringList keys, QWidget* parent) : QWidget(parent), keys_(std::move(keys)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(label(keys_));
}

void KeyCaps::setKeys(QStringList keys) {
    // Order and repeats count in this comparison; an equal list changes nothing.
    if (keys == keys_) return;
    keys_ = std::move(keys);
    setAccessibleName(label(keys_));
    updateGeometry();
    update();
}

QString KeyCaps::label(const QStringList& keys) {
    QStringList shown;
    for (const QString& k : keys) shown << displayCap(k);
    return shown.join(QLatin1Char(' '));
}

QSizeF KeyCaps::sizeFor(const QStringList& keys) {
    // Without this the gap count would be -1 and the width negative.
    if (keys.isEmpty()) return {0, 0};
    double w = 0, h = 0;
    for (const QString& k : keys) {
        const QSizeF s = KeyCap::sizeFor(k);
        w += s.width();
        h = std::max(h, s.height());
    }
    // Gaps lie only between caps: widths of 42, 20 and 20 give 82 + 2 * 3 = 88. The tallest cap
    // sets the height.
    return {w + spacing * static_cast<double>(keys.size() - 1), h};
}

std::vector<QRectF> KeyCaps::layout(const QStringList& keys, QPointF origin, double height) {
    std::vector<QRectF> out;
    double x = origin.x();
    for (const QString& k : keys) {
        const QSizeF s = KeyCap::sizeFor(k);
        // Gives one rectangle per key, in key order, which paint relies on when it indexes both
        // lists together. From x = 0, caps of 42, 20 and 20 start at 0, 45 and 68. A cap taller
        // than the row sticks out equally above and below.
        out.emplace_back(x, origin.y() + (height - s.height()) / 2, s.width(), s.height());
        x += s.width() + spacing;
    }
    return out;
}

void KeyCaps::paint(QPainter& painter, QPointF origin, double height, const QStringList& keys,
                    bool dark) {
    const auto rects = layout(keys, origin, height);
    for (qsizetype i = 0; i < keys.size(); ++i) KeyCap::paint(painter, rects[i], keys[i], dark);
}

QSize KeyCaps::sizeHint() const {
    const QSizeF s = sizeFor(keys_);
    return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void KeyCaps::paintEvent(QPaintEvent*) {
    if (keys_.isEmpty()) return;
    QPainter p(this);
    // Spare height is shared above and below the caps, while spare width stays at the right.
    paint(p, QPointF(0, 0), height(), keys_, Theme::isDark(this));
}

}  // namespace lark::ui
