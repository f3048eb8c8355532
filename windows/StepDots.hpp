#pragma once
// The row of step dots of the setup window: capsules 6 high, 6 apart; the current one 18 wide,
// the others 6; the current and earlier ones in the accent colour, later ones in the primary
// colour at 0.15. Reads as one text: "Step 2 of 5".

#include <QWidget>

namespace lark::ui {

class StepDots final : public QWidget {
public:
    StepDots(int current, int total, QWidget* parent = nullptr);

    void setCurrent(int current);
    int current() const { return current_; }
    QString label() const;
    // The dots' rectangles, left to right.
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
};

}  // namespace lark::ui
