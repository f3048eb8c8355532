#pragma once
// Pictures of views for the interface tests: a widget drawn off screen in the light or the dark
// appearance, and the folder the pictures go to (artifacts/ under the build folder, where ctest
// runs the tests).

#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

#include "ui/Theme.hpp"

namespace lark::test {

enum class Appearance { light, dark };

inline QString artifactPath(const QString& name) {
    QDir dir(QDir::current().filePath(QStringLiteral("artifacts")));
    dir.mkpath(QStringLiteral("."));
    return dir.filePath(name);
}

// Lays the widget out at its size hint (or `size`), draws it on the appearance's window colour
// and returns the picture at twice the resolution.
inline QImage picture(QWidget& widget, Appearance appearance, QSize size = {}) {
    widget.setPalette(appearance == Appearance::dark ? ui::Theme::darkPalette()
                                                     : ui::Theme::lightPalette());
    widget.setAutoFillBackground(true);
    widget.resize(size.isValid() ? size : widget.sizeHint());
    widget.ensurePolished();
    QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(ui::Theme::windowBackground(&widget));
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The same, drawn inside a frame `margin` wide: what a widget draws outside its own rectangle (a
// graphics effect's shadow) shows there. The widget goes back to having no parent afterwards.
inline QImage framedPicture(QWidget& widget, Appearance appearance, QSize size = {}, int margin = 16) {
    QWidget host;
    QWidget* oldParent = widget.parentWidget();
    widget.setParent(&host);
    widget.setPalette(appearance == Appearance::dark ? ui::Theme::darkPalette()
                                                     : ui::Theme::lightPalette());
    widget.resize(size.isValid() ? size : widget.sizeHint());
    widget.move(margin, margin);
    widget.show();
    const QImage image = picture(host, appearance, widget.size() + QSize(2 * margin, 2 * margin));
    widget.setParent(oldParent);
    return image;
}

// The colour at a point given in the widget's own coordinates.
inline QColor colourAt(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(x * 2), static_cast<int>(y * 2));
}

}  // namespace lark::test
