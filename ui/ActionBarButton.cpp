/*
 * Measures and paints a flat button made of a title and its key caps. The size hint and the
 * painting work out the layout separately from the same constants, title font and rounded-up title
 * width, so a change to one has to be made in the other. The setters store the new state and ask
 * for a new layout, and clicks reach the stored action through one connection made in the
 * constructor.
 */
#include "ui/ActionBarButton.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "ui/ColorTokens.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/Shapes.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
constexpr double padX = 6, padY = 4, spacing = 6, radius = 6;
QFont titleFont(bool primary) { return Theme::font(12, primary ? Weight::semibold : Weight::medium); }
}  // namespace

ActionBarButton::ActionBarButton(QString title, QStringList keys, bool isPrimary,
                                 std::function<void()> action, QWidget* parent)
    : HoverButton(parent), keys_(std::move(keys)), primary_(isPrimary),
      action_(std::move(action)) {
    setText(title);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    // The handler reads action_ at the time of the click, so an action replaced later needs no new
    // connection, and an empty one is skipped.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
}

void ActionBarButton::setTitle(const QString& title) {
    setText(title);
    setAccessibleName(title);
    updateGeometry();
}

void ActionBarButton::setKeys(QStringList keys) {
    keys_ = std::move(keys);
    updateGeometry();
    update();
}

// The weight of the font depends on this flag, so the width can change along with the colour.
void ActionBarButton::setPrimary(bool primary) {
    primary_ = primary;
    updateGeometry();
    update();
}

// A title 30 wide and 15 high with caps of 20 x 18 gives 30 + 6 + 20 + 12 = 68 by 18 + 8 = 26.
QSize ActionBarButton::sizeHint() const {
    const QFontMetricsF m(titleFont(primary_));
    double w = std::ceil(m.horizontalAdvance(text()));
    double h = std::ceil(m.height());
    if (!keys_.isEmpty()) {
        const QSizeF caps = KeyCaps::sizeFor(keys_);
        w += spacing + caps.width();
        h = std::max(h, caps.height());
    }
    return {static_cast<int>(std::ceil(w + 2 * padX)), static_cast<int>(std::ceil(h + 2 * padY))};
}

void ActionBarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    if (hovering()) p.fillPath(Shapes::rounded(r, radius), ColorTokens::hoverFill(this));
    const QFont font = titleFont(primary_);
    const double tw = std::ceil(QFontMetricsF(font).horizontalAdvance(text()));
    p.setFont(font);
    p.setPen(primary_ ? Theme::primary(this) : Theme::secondary(this));
    p.drawText(QRectF(padX, 0, tw + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (!keys_.isEmpty()) {
        KeyCaps::paint(p, QPointF(padX + tw + spacing, 0), height(), keys_, Theme::isDark(this));
    }
}

}  // namespace lark::ui
