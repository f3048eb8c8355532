/*
 * Switches off the background filling of the viewport at construction and of the content widget
 * after it is set.
 */
#include "windows/ClearScrollArea.hpp"

namespace lark::ui {

ClearScrollArea::ClearScrollArea(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
}

void ClearScrollArea::setContent(QWidget* content) {
    setWidget(content);
    content->setAutoFillBackground(false);
}

}  // namespace lark::ui
