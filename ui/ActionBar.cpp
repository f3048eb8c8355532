/*
 * Lays out a bar of fixed height with one widget at each end and a flexible space between, over a
 * faint tint with a line along the top. An end without a widget gets an empty one, so the setters
 * always have something to replace.
 */
#include "ui/ActionBar.hpp"

#include <QHBoxLayout>
#include <QPainter>

#include "ui/ColorTokens.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

ActionBar::ActionBar(QWidget* leading, QWidget* trailing, QWidget* parent)
    : QWidget(parent), row_(new QHBoxLayout(this)), leading_(leading), trailing_(trailing) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row_->setContentsMargins(12, 0, 12, 0);
    row_->setSpacing(0);
    if (!leading_) leading_ = new QWidget(this);
    if (!trailing_) trailing_ = new QWidget(this);
    row_->addWidget(leading_, 0, Qt::AlignVCenter);
    // Qt puts no spacing beside a spacer: 8 on each side of a flexible space of at least 8.
    row_->addSpacerItem(new QSpacerItem(8 + 8 + 8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row_->addWidget(trailing_, 0, Qt::AlignVCenter);
}

void ActionBar::setLeading(QWidget* leading) {
    if (!leading) leading = new QWidget(this);
    // replaceWidget hands back the old layout item, which the caller owns, and leaves the old
    // widget alive; both are deleted here.
    delete row_->replaceWidget(leading_, leading);
    delete leading_;
    leading_ = leading;
}

void ActionBar::setTrailing(QWidget* trailing) {
    if (!trailing) trailing = new QWidget(this);
    delete row_->replaceWidget(trailing_, trailing);
    delete trailing_;
    trailing_ = trailing;
}

QSize ActionBar::sizeHint() const { return {QWidget::sizeHint().width(), height}; }

void ActionBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::withOpacity(Theme::base(this), 0.03));
    // Drawn after the tint so that the line stays on top.
    p.fillRect(QRect(0, 0, width(), 1), ColorTokens::hairline(this));
}

}  // namespace lark::ui
