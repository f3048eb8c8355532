/*
 * Lays out and paints a pop-up list of actions and turns mouse input into two callbacks. Painting
 * and hit testing share headerRect and rowRect, while sizeHint adds up the same constants by
 * itself, so a change of layout has to reach both. The highlight goes round through the owner: a
 * mouse move calls onSelectionChange, and the new row lights up once the owner calls setSelection.
 * A press only records its row, and the release decides whether onRun is called.
 */
#include "ui/ActionMenu.hpp"

#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "ui/A11yPrefs.hpp"
#include "ui/ColorTokens.hpp"
#include "ui/GlassPanel.hpp"
#include "ui/Icons.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/Shapes.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {
QFont headerFont() { return Theme::font(11, Weight::semibold); }
QFont rowFont() { return Theme::font(13); }
constexpr double rowPadding = 8, iconFrame = 16, rowSpacing = 8, minSpacer = 12;
constexpr double headerPadX = 8, headerPadY = 4, selectionRadius = 6;

double headerHeight() { return std::ceil(QFontMetricsF(headerFont()).height()) + 2 * headerPadY; }
}  // namespace

ActionMenu::ActionMenu(QString title, std::vector<MenuAction> actions, int selection,
                       QWidget* parent)
    : QWidget(parent), title_(std::move(title)), actions_(std::move(actions)),
      selection_(selection) {
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title_);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.2f));
    shadow->setBlurRadius(16);
    shadow->setOffset(0, 6);
    setGraphicsEffect(shadow);
    // paintEvent reads this setting for the glass background, so a change of it needs a repaint.
    watch_ = A11yPrefs::shared().reduceTransparency.observe([this](bool) { update(); });
}

// The selection index is kept as it is; if it lies beyond the new list, no row is highlighted.
void ActionMenu::setActions(std::vector<MenuAction> actions) {
    actions_ = std::move(actions);
    updateGeometry();
    update();
}

// The title is elided into a header of fixed width, so a longer one needs a repaint but no new
// layout.
void ActionMenu::setTitle(QString title) {
    title_ = std::move(title);
    setAccessibleName(title_);
    update();
}

void ActionMenu::setSelection(int index) {
    if (index == selection_) return;
    selection_ = index;
    update();
}

void ActionMenu::setOpacity(double opacity) {
    // Clamping comes before the comparison, so 1.5 on a fully opaque menu counts as 1 and causes
    // no repaint.
    opacity = std::clamp(opacity, 0.0, 1.0);
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
}

QRectF ActionMenu::headerRect() const {
    return QRectF(padding, padding, width - 2 * padding, headerHeight());
}

// With a header 22 high, row 0 starts at 6 + 22 + 2 = 30 and row 1 at 62.
QRectF ActionMenu::rowRect(int index) const {
    const double top = padding + headerHeight() + spacing + index * (rowHeight + spacing);
    return QRectF(padding, top, width - 2 * padding, rowHeight);
}

// The gaps between rows belong to no row, so a point there gives -1.
int ActionMenu::rowAt(QPointF point) const {
    for (int i = 0; i < static_cast<int>(actions_.size()); ++i) {
        if (rowRect(i).contains(point)) return i;
    }
    return -1;
}

// Each row brings its own gap above it: with a header 22 high, three rows need 6 + 22 + 3 * 32 + 6
// = 130.
QSize ActionMenu::sizeHint() const {
    const double rows = static_cast<double>(actions_.size());
    const double h = padding + headerHeight() + rows * (spacing + rowHeight) + padding;
    return {static_cast<int>(width), static_cast<int>(std::ceil(h))};
}

void ActionMenu::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity_);  // the shadow follows: it is cast by what is drawn
    const bool dark = Theme::isDark(this);
    GlassPanel::paint(p, QRectF(rect()), cornerRadius, A11yPrefs::shared().reduceTransparency.get(),
                      this);
    const QRectF header = headerRect().adjusted(headerPadX, headerPadY, -headerPadX, -headerPadY);
    p.setFont(headerFont());
    p.setPen(Theme::secondary(dark));
    p.drawText(header, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(headerFont()).elidedText(title_, Qt::ElideRight, header.width()));
    const QColor red = Theme::standard(StandardColor::red, dark);
    for (int i = 0; i < static_cast<int>(actions_.size()); ++i) {
        const MenuAction& a = actions_[i];
        const QRectF row = rowRect(i);
        if (i == selection_) {
            p.fillPath(Shapes::rounded(row, selectionRadius), ColorTokens::selectionFill(dark));
        }
        const QRectF content = row.adjusted(rowPadding, 0, -rowPadding, 0);
        const double symbol = 14;
        Icons::paint(p, QRectF(content.left() + (iconFrame - symbol) / 2,
                               content.center().y() - symbol / 2, symbol, symbol),
                     a.symbol, a.isDestructive ? red : Theme::secondary(dark));
        const QSizeF caps = KeyCaps::sizeFor(a.keys);
        const double titleLeft = content.left() + iconFrame + rowSpacing;
        // The content runs from 14 to 266, so a title starts at 38 and ends at 246 without keys;
        // caps 20 wide move that end to 218.
        double titleRight = content.right() - rowSpacing - minSpacer;
        if (!a.keys.isEmpty()) titleRight -= rowSpacing + caps.width();
        // Very wide caps could push the right end past the left, so the width is held at zero or
        // more.
        const QRectF titleRect(titleLeft, row.top(), std::max(0.0, titleRight - titleLeft),
                               row.height());
        p.setFont(rowFont());
        p.setPen(a.isDestructive ? red : Theme::primary(dark));
        p.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(rowFont()).elidedText(a.title, Qt::ElideRight, titleRect.width()));
        if (!a.keys.isEmpty()) {
            KeyCaps::paint(p, QPointF(content.right() - caps.width(), row.top()), row.height(),
                           a.keys, dark);
        }
    }
}

// selection_ is not changed here, so the callback repeats on each move over a row until the owner
// passes the index to setSelection.
void ActionMenu::hover(QPointF point) {
    const int i = rowAt(point);
    if (i < 0 || i == selection_) return;
    if (onSelectionChange) onSelectionChange(i);
}

void ActionMenu::mouseMoveEvent(QMouseEvent* event) { hover(event->position()); }

void ActionMenu::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton ? rowAt(event->position()) : -1;
    event->accept();
}

void ActionMenu::mouseReleaseEvent(QMouseEvent* event) {
    const int i = rowAt(event->position());
    // Press and release must hit the same row, so dragging off a row before letting go cancels the
    // click.
    if (event->button() == Qt::LeftButton && i >= 0 && i == pressed_ && onRun) {
        const MenuAction chosen = actions_[i];  // onRun may replace the list
        onRun(chosen);
    }
    // This member is written after onRun returns, so the menu has to outlive the callback.
    pressed_ = -1;
}

}  // namespace lark::ui
