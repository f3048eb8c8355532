#pragma once
// The row of step dots of the setup window: capsules 6 high, 6 apart; the current one 18 wide,
// the others 6; the current and earlier ones in the accent colour, later ones in the primary
// colour at 0.15. Reads as one text: "Step 2 of 5".
//
// Given an animator, a change of step moves the wide dot and its colour to the new step along
// the curve it is given (the setup window's spring); without one, or with no curve, at once.

#include <QWidget>

#include <memory>
#include <vector>

#include "ui/Animator.hpp"

namespace lark::ui {

class StepDots final : public QWidget {
public:
    StepDots(int current, int total, QWidget* parent = nullptr);
    StepDots(Animator& animator, int current, int total, QWidget* parent = nullptr);

    void setCurrent(int current, const Curve& curve = Curve::none());
    int current() const { return current_; }
    QString label() const;
    // Where the wide dot is: the current step at rest, between two steps while it moves.
    double position() const;
    // The dots' rectangles, left to right, as drawn now.
    std::vector<QRectF> dots() const;

    QSize sizeHint() const override;

    static constexpr double height = 6;
    static constexpr double spacing = 6;
    static constexpr double wide = 18;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int current_;
    int total_;
    std::unique_ptr<Animated<double>> position_;
};

}  // namespace lark::ui
