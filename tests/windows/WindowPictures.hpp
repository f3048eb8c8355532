#pragma once
// Pictures of a window as it is on screen: shown (on the off-screen display) at a size, its
// layouts settled, then drawn in the light and in the dark appearance, to
// artifacts/window-<name>.png and artifacts/window-<name>-dark.png.

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include "tests/ui/KitPictures.hpp"

namespace lark::test {

inline QImage shownPicture(QWidget& window, Appearance appearance, QSize size) {
    window.setPalette(appearance == Appearance::dark ? ui::Theme::darkPalette()
                                                     : ui::Theme::lightPalette());
    window.resize(size);
    window.show();
    // the layouts' requests, then what the settled geometry asks for (a scroll bar's room)
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return picture(window, appearance, size);
}

inline void saveWindowPictures(QWidget& window, const QString& name, QSize size) {
    EXPECT_TRUE(shownPicture(window, Appearance::light, size)
                    .save(artifactPath(QStringLiteral("window-%1.png").arg(name))));
    EXPECT_TRUE(shownPicture(window, Appearance::dark, size)
                    .save(artifactPath(QStringLiteral("window-%1-dark.png").arg(name))));
}

}  // namespace lark::test
