/*
 * Builds the row once in the constructor; after that only the subtitle text and the colours
 * change. The labels themselves hold the texts, so the accessors go straight to them. The named
 * tint is kept because its actual colour is looked up again whenever the palette changes.
 */
#include "windows/WindowHeader.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/IconTile.hpp"
#include "windows/ElidedLabel.hpp"

namespace lark::ui {

WindowHeader::WindowHeader(std::string symbol, StandardColor tint, QString title, QString subtitle,
                           std::vector<QWidget*> trailing, QWidget* parent)
    : QWidget(parent), tint_(tint) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(12);
    tile_ = new IconTile(std::move(symbol), Theme::standard(tint, this), tileSize, this);
    row->addWidget(tile_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->setContentsMargins(0, 0, 0, 0);
    title_ = new QLabel(title, this);
    title_->setObjectName("header.title");
    title_->setFont(Theme::font(15, Weight::semibold));
    texts->addWidget(title_);
    subtitle_ = new ElidedLabel(Theme::font(12), Qt::ElideRight,
                                [](const QWidget* w) { return Theme::secondary(w); }, this);
    subtitle_->setObjectName("header.subtitle");
    subtitle_->setText(subtitle);
    texts->addWidget(subtitle_);
    // Stretch 1 against 0 for the tile and controls gives the texts the spare width and pushes the
    // controls to the right.
    row->addLayout(texts, 1);
    row->addSpacing(0);  // with the row's spacing: at least 12 before the trailing controls
    for (QWidget* control : trailing) {
        // The header becomes the control's owner and deletes it with itself; entries must not be
        // null.
        control->setParent(this);
        row->addWidget(control, 0, Qt::AlignVCenter);
    }
}

QString WindowHeader::title() const { return title_->text(); }
QString WindowHeader::subtitle() const { return subtitle_->text(); }
void WindowHeader::setSubtitle(const QString& subtitle) { subtitle_->setText(subtitle); }

void WindowHeader::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        tile_->setTint(Theme::standard(tint_, this));
        // Starting from the label's own palette keeps its other roles. Setting it notifies the
        // label, not this widget, so the handler does not re-enter itself.
        QPalette pal = title_->palette();
        pal.setColor(QPalette::WindowText, Theme::primary(this));
        title_->setPalette(pal);
    }
    QWidget::changeEvent(event);
}

}  // namespace lark::ui
