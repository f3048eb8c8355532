#include "windows/StepDots.hpp"

#include <QPainter>

#include <cmath>

#include "ui/Text.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

StepDots::StepDots(int current, int total, QWidget* parent)
    : QWidget(parent), current_(current), total_(total) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(label());
}

void StepDots::setCurrent(int current) {
    current_ = current;
    setAccessibleName(label());
    updateGeometry();
    update();
}

QString StepDots::label() const {
    return localized("Step ", "Schritt ") + QString::number(current_ + 1) +
           localized(" of ", " von ") + QString::number(total_);
}

std::vector<QRectF> StepDots::dots() const {
    std::vector<QRectF> rects;
    double x = 0;
    for (int i = 0; i < total_; ++i) {
        const double w = i == current_ ? wide : height;
        rects.emplace_back(x, 0, w, height);
        x += w + spacing;
    }
    return rects;
}

QSize StepDots::sizeHint() const {
    const auto rects = dots();
    const double w = rects.empty() ? 0 : rects.back().right();
    return {static_cast<int>(std::ceil(w)), static_cast<int>(height)};
}

void StepDots::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const auto rects = dots();
    for (int i = 0; i < total_; ++i) {
        p.setBrush(i <= current_ ? Theme::accent(this) : Theme::withOpacity(Theme::primary(this), 0.15));
        p.drawRoundedRect(rects[static_cast<std::size_t>(i)], height / 2, height / 2);
    }
}

}  // namespace lark::ui
