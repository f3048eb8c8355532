#pragma once
// The background of floating surfaces (the capsule, the action menu): a rounded rectangle of
// `cornerRadius`. With Reduce Transparency off it is a translucent material of the window colour
// with a soft sheen and no border; with it on, an opaque fill of the window colour with a 1-point
// inner border in the hairline colour. The form follows A11yPrefs live: a change repaints at
// once.
//
// As a container, a GlassPanel holds the surface's content as child widgets:
//     auto* panel = new GlassPanel(12, parent);
//     auto* layout = new QVBoxLayout(panel);

#include <QRectF>
#include <QWidget>

#include "runtime/Observable.hpp"

class QPainter;

namespace lark::ui {

class GlassPanel : public QWidget {
public:
    explicit GlassPanel(double cornerRadius, QWidget* parent = nullptr);

    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);

    // Draws the surface into `rect` for a widget of the given appearance.
    static void paint(QPainter& painter, const QRectF& rect, double cornerRadius,
                      bool reduceTransparency, const QWidget* appearance);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_;
    runtime::Connection watch_;
};

}  // namespace lark::ui
