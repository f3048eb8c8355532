#pragma once
// The brand mark on its badge: a rounded square (radius size x 14/64) in the badge colour, the
// mark stroked with the violet-to-mint gradient from the top-leading to the bottom-trailing
// corner (width size x 7/64, round caps and joins), inset size x 10/64 across and size x 14/64
// down, and an inner border of white at 0.08 (width 0.5). Hidden from accessibility.
//
//     new BrandIcon(64, parent);

#include <QRectF>
#include <QWidget>

class QPainter;

namespace lark::ui {

class BrandIcon final : public QWidget {
public:
    explicit BrandIcon(double size, QWidget* parent = nullptr);

    double iconSize() const { return size_; }
    QSize sizeHint() const override;

    struct Metrics {
        double cornerRadius;
        double strokeWidth;
        double insetX;
        double insetY;
    };
    static Metrics metrics(double size);
    static void paint(QPainter& painter, const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
};

}  // namespace lark::ui
