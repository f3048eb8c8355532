#pragma once
// The 1-point separator of the feature windows, in the hairline colour: horizontal it is 1 high
// and as wide as it is offered, vertical 1 wide and as high as it is offered.
//
//     column->addWidget(new Hairline(false));

#include <QWidget>

namespace lark::ui {

class Hairline final : public QWidget {
public:
    explicit Hairline(bool vertical, QWidget* parent = nullptr);

    bool isVertical() const { return vertical_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool vertical_;
};

}  // namespace lark::ui
