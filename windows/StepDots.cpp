#include "windows/StepDots.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "ui/Text.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

namespace {

// How much of the wide dot (and of the accent colour) a dot has with the wide one at `at`.
double closeness(int index, double at) { return std::clamp(1 - std::abs(index - at), 0.0, 1.0); }

QColor mixed(QColor a, QColor b, double t) {
    auto m = [t](double x, double y) { return static_cast<float>(x + (y - x) * t); };
    return QColor::fromRgbF(m(a.redF(), b.redF()), m(a.greenF(), b.greenF()),
                            m(a.blueF(), b.blueF()), m(a.alphaF(), b.alphaF()));
}

}  // namespace

StepDots::StepDots(int current, int total, QWidget* parent)
    : QWidget(parent), current_(current), total_(total) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(label());
}

StepDots::StepDots(Animator& animator, int current, int total, QWidget* parent)
    : StepDots(current, total, parent) {
    position_ = std::make_unique<Animated<double>>(animator, current, [this] { update(); });
}

void StepDots::setCurrent(int current, const Curve& curve) {
    if (current == current_) return;
    current_ = current;
    if (position_) position_->animate(current, curve);
    setAccessibleName(label());
    update();
}

QString StepDots::label() const {
    return localized("Step ", "Schritt ") + QString::number(current_ + 1) +
           localized(" of ", " von ") + QString::number(total_);
}

double StepDots::position() const { return position_ ? position_->value() : current_; }

std::vector<QRectF> StepDots::dots() const {
    const double at = position();
    std::vector<QRectF> rects;
    double x = 0;
    for (int i = 0; i < total_; ++i) {
        const double w = height + (wide - height) * closeness(i, at);
        rects.emplace_back(x, 0, w, height);
        x += w + spacing;
    }
    return rects;
}

QSize StepDots::sizeHint() const {
    // One dot is wide wherever the wide one is: the row keeps its width while it moves.
    const double w = total_ > 0 ? total_ * height + (wide - height) + (total_ - 1) * spacing : 0;
    return {static_cast<int>(std::ceil(w)), static_cast<int>(height)};
}

void StepDots::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const auto rects = dots();
    const double at = position();
    const QColor done = Theme::accent(this);
    const QColor later = Theme::withOpacity(Theme::primary(this), 0.15);
    for (int i = 0; i < total_; ++i) {
        // A dot up to the wide one is done; the one the wide dot moves onto takes the colour as
        // it arrives.
        const double filled = i <= std::floor(at) ? 1.0 : closeness(i, at);
        p.setBrush(mixed(later, done, filled));
        p.drawRoundedRect(rects[static_cast<std::size_t>(i)], height / 2, height / 2);
    }
}

}  // namespace lark::ui
