/*
 * Wraps a QLineEdit in a padded row of fixed height and passes its text and focus changes on as
 * callbacks. Typing reaches the caller through textChanged, while a text set by the caller goes in
 * silently, so the two cannot call each other in a circle. Focus is read from the events of the
 * inner field, because that field, not this widget, holds it.
 */
#include "ui/PaletteSearchField.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>

#include "ui/Theme.hpp"

namespace lark::ui {

PaletteSearchField::PaletteSearchField(QString placeholder, double fontSize, QWidget* parent)
    : QWidget(parent), edit_(new QLineEdit(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(padding, 0, padding, 0);
    row->addWidget(edit_);
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    edit_->setFrame(false);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setFont(Theme::font(fontSize));
    edit_->setPlaceholderText(placeholder);
    edit_->setAccessibleName(placeholder);
    // No background of its own: only the field colour is set here, every other colour follows
    // the window's palette (a style sheet would freeze the palette of the moment).
    QPalette clear;
    clear.setColor(QPalette::Base, Qt::transparent);
    edit_->setPalette(clear);
    edit_->setAutoFillBackground(false);
    edit_->installEventFilter(this);
    QObject::connect(edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (!settingText_ && textChanged) textChanged(t);
    });
}

QSize PaletteSearchField::sizeHint() const { return {QWidget::sizeHint().width(), height}; }

QString PaletteSearchField::text() const { return edit_->text(); }

void PaletteSearchField::setText(const QString& text) {
    // Setting an equal text would still move the cursor to the end and drop the undo history, so
    // it is skipped.
    if (text == edit_->text()) return;
    // QLineEdit emits textChanged during setText, so the flag must be up around the call.
    settingText_ = true;
    edit_->setText(text);
    settingText_ = false;
}

bool PaletteSearchField::isFocused() const { return edit_->hasFocus(); }

void PaletteSearchField::setFocused(bool focused) {
    if (focused) {
        edit_->setFocus(Qt::OtherFocusReason);
    } else if (edit_->hasFocus()) {
        edit_->clearFocus();
    }
}

bool PaletteSearchField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && focusChanged) {
        if (event->type() == QEvent::FocusIn) focusChanged(true);
        if (event->type() == QEvent::FocusOut) focusChanged(false);
    }
    // The event is only observed; the base returns false and the field still handles it.
    return QWidget::eventFilter(watched, event);
}

}  // namespace lark::ui
