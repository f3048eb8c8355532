#include "windows/PageText.hpp"

#include <QEvent>

namespace lark::ui {

StyledLabel::StyledLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
    setFont(Theme::font(style));
    setWordWrap(true);
    applyTone();
}

void StyledLabel::setTone(Tone tone) {
    tone_ = tone;
    applyTone();
}

void StyledLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
        applyTone();
    }
}

void StyledLabel::applyTone() {
    QColor color;
    switch (tone_) {
    case Tone::primary: color = Theme::primary(parentWidget()); break;
    case Tone::secondary: color = Theme::secondary(parentWidget()); break;
    case Tone::tertiary: color = Theme::tertiary(parentWidget()); break;
    }
    QPalette p = palette();
    if (p.color(QPalette::WindowText) == color) return;
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
}

StyledLabel* styledLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent) {
    return new StyledLabel(text, style, tone, parent);
}

void keepPlaceWhenHidden(QWidget* note) {
    QSizePolicy policy = note->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    note->setSizePolicy(policy);
}

}  // namespace lark::ui
