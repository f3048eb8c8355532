// The floating palette on a real X display: the commandPalette shortcut, pressed as a user
// presses it (an XTest chord), shows the panel on the screen under the pointer with the keyboard
// in its search field; pressing it again hides it.

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>

#include <cstdlib>

#include "shell/LarkscriberApp.hpp"
#include "tests/desktop/HeldKeys.hpp"
#include "tests/desktop/X11TestDriver.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/ui/KitPictures.hpp"
#include "ui/CommandPaletteView.hpp"
#include "ui/PaletteSearchField.hpp"

using namespace lark;
using lark::test::runQtUntil;
using lark::testing_desktop::fakeKey;

namespace {

// The shortcut's default, Control-Shift-Space: Super, Shift and Space on Linux.
void pressPaletteShortcut() {
    ASSERT_TRUE(fakeKey("Super_L", true));
    ASSERT_TRUE(fakeKey("Shift_L", true));
    ASSERT_TRUE(fakeKey("space", true));
    ASSERT_TRUE(fakeKey("space", false));
    ASSERT_TRUE(fakeKey("Shift_L", false));
    ASSERT_TRUE(fakeKey("Super_L", false));
}

void type(const char* keysym) {
    fakeKey(keysym, true);
    fakeKey(keysym, false);
}

}  // namespace

TEST(PaletteDesktop, TheShortcutShowsThePanelUnderThePointerAndASecondPressHidesIt) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop services first";
    test::TempHome home;
    test::qtApplication(test::QtDisplay::desktop);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    LarkscriberApp app;
    app.start();
    ASSERT_TRUE(runQtUntil([&] { return app.model().didBootstrap.get(); }));
    // The first run opens the setup window; the palette must come up over it all the same.
    runQtUntil([] { return false; }, std::chrono::milliseconds(200));

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    test::x11::movePointer(area.center().x() + 100, area.center().y());
    ASSERT_TRUE(runQtUntil([&] { return QCursor::pos().x() == area.center().x() + 100; }));

    auto& palette = app.floatingPalette();
    pressPaletteShortcut();
    ASSERT_TRUE(runQtUntil([&] { return palette.isPanelVisible(); }))
        << "the shortcut showed no palette";
    QWidget* panel = palette.panel();
    EXPECT_EQ(panel->geometry(), ui::CommandPaletteController::frameFor(area));
    EXPECT_TRUE(screen->geometry().contains(panel->geometry()));

    // It has the keyboard: typed letters go into its search field.
    ASSERT_TRUE(runQtUntil([&] { return panel->isActiveWindow(); }))
        << "the panel did not take the keyboard";
    type("s");
    type("e");
    type("t");
    ASSERT_TRUE(runQtUntil([&] { return palette.view()->query() == "set"; }))
        << "typed: " << palette.view()->query().toStdString();
    ASSERT_TRUE(palette.view()->selectedCommand());
    EXPECT_EQ(palette.view()->selectedCommand()->id, "settings");

    runQtUntil([] { return false; }, std::chrono::milliseconds(200));  // let it paint
    EXPECT_TRUE(screen->grabWindow(0).save(test::artifactPath("palette-desktop-floating.png")));

    pressPaletteShortcut();
    ASSERT_TRUE(runQtUntil([&] { return !palette.isPanelVisible(); }))
        << "a second press did not hide it";

    // A third press brings a fresh palette: an empty query again.
    pressPaletteShortcut();
    ASSERT_TRUE(runQtUntil([&] { return palette.isPanelVisible(); }));
    EXPECT_EQ(palette.view()->query(), "");
    palette.hide();
}
