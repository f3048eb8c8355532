#include "ui/GlassWindow.hpp"

#include <QPainter>

#include "ui/A11yPrefs.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

GlassWindow::GlassWindow(QWidget* parent) : QWidget(parent) {
    // Without a compositing manager Reduce Transparency is on and every pixel is painted opaque,
    // so the translucent window never shows black.
    setAttribute(Qt::WA_TranslucentBackground);
    watch_ = A11yPrefs::shared().reduceTransparency.observe([this](bool) { update(); });
}

void GlassWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor window = Theme::windowBackground(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), A11yPrefs::shared().reduceTransparency.get()
                           ? window
                           : Theme::withOpacity(window, materialOpacity));
}

}  // namespace lark::ui
