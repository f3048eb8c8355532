#pragma once
// A symbol on a coloured square: the symbol in white at 0.52 x size (semibold weight is the
// icon's own), on a rounded square of radius 0.28 x size filled with a two-stop gradient of the
// tint, with an inner border of white at 0.18 (width 0.5) and a shadow of the tint at 0.25
// (blur 0.08 x size, 0.04 x size down). Desaturated, the tile is drawn in grey (disabled rows).
// Hidden from accessibility.
//
//     new IconTile("mic.fill", Theme::standard(StandardColor::blue, this), 22, parent);

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <string>

class QPainter;

namespace lark::ui {

class IconTile final : public QWidget {
public:
    IconTile(std::string symbol, QColor tint, double size, QWidget* parent = nullptr);

    const std::string& symbol() const { return symbol_; }
    QColor tint() const { return tint_; }
    double tileSize() const { return size_; }
    void setSymbol(std::string symbol);
    void setTint(QColor tint);
    // 1 draws the tint, 0 a grey of the same lightness.
    void setSaturation(double saturation);

    QSize sizeHint() const override;

    // The metrics of a tile of `size`.
    struct Metrics {
        double cornerRadius;
        double symbolSize;
        double shadowRadius;
        double shadowOffset;
    };
    static Metrics metrics(double size);
    // Draws the tile in `rect` (a square of the tile's size), its shadow included.
    static void paint(QPainter& painter, const QRectF& rect, const std::string& symbol,
                      QColor tint, double saturation = 1, bool withShadow = true);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateShadow();

    std::string symbol_;
    QColor tint_;
    double size_;
    double saturation_ = 1;
};

}  // namespace lark::ui
