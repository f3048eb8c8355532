#include "windows/InkLabel.hpp"

#include <QEvent>

namespace lark::ui {

InkLabel::InkLabel(const QString& text, QFont font, Ink ink, QWidget* parent)
    : QLabel(text, parent), ink_(std::move(ink)) {
    setTextFormat(Qt::PlainText);
    setFont(font);
    applyInk();
}

void InkLabel::setWrapping() {
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A policy set after setWordWrap would drop the height-for-width that wrapping needs.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void InkLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) applyInk();
}

void InkLabel::applyInk() {
    if (!ink_) return;
    const QColor wanted = ink_(this);
    if (palette().color(QPalette::WindowText) == wanted &&
        (palette().resolveMask() & (1ULL << QPalette::WindowText))) {
        return;  // already set: setting it again would announce another change
    }
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, wanted);
    setPalette(pal);
}

}  // namespace lark::ui
