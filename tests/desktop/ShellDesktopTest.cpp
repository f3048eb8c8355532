// The application on a real X display with a tray host: it starts as a tray application, opens
// a window from its tray icon and becomes an accessory again when that window closes.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <filesystem>

#include "app/LarkscriberApp.hpp"
#include "ui/PaletteRow.hpp"
#include "tests/desktop/X11TestDriver.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using lark::test::runQtUntil;
using platform::ActivationPolicy;

namespace {

// Pictures the test leaves behind go next to the test executable, under artifacts/.
std::filesystem::path artifact(const std::string& name) {
    std::error_code ec;
    auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "artifacts";
    std::filesystem::create_directories(folder, ec);
    return folder / name;
}

QPoint centreOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

}  // namespace

TEST(ShellDesktop, StartsInTheTrayOpensAWindowFromItAndReturnsToAccessory) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop services first";
    test::TempHome home;
    test::qtApplication(test::QtDisplay::desktop);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on the display";

    LarkscriberApp app;
    // The update controller is there from the start; this build offers no check.
    ASSERT_NE(Updater::shared(), nullptr);
    EXPECT_FALSE(Updater::shared()->canCheckForUpdates().get());
    app.start();
    auto& tray = app.menuBarLabel().trayIcon();
    ASSERT_TRUE(runQtUntil([&] { return tray.isVisible() && tray.geometry().width() > 0; }))
        << "the tray icon was not embedded";

    // Nothing is installed in this home: the bootstrap opens the setup window, without making
    // the application regular.
    ASSERT_TRUE(runQtUntil([&] {
        QWidget* setup = app.scenes().window("setup");
        return setup && setup->isVisible();
    }));
    EXPECT_TRUE(app.model().didBootstrap.get());
    EXPECT_TRUE(app.model().needsSetup.get());
    EXPECT_EQ(app.workspace().activationPolicy(), ActivationPolicy::accessory);
    QWidget* setup = app.scenes().window("setup");
    EXPECT_TRUE(test::x11::skipsTaskbar(setup->winId()));
    test::x11::requestClose(setup->winId());
    ASSERT_TRUE(runQtUntil([&] { return !setup->isVisible(); }));

    // A click on the tray icon shows the palette under it.
    const QPoint icon = tray.geometry().center();
    test::x11::clickAt(icon.x(), icon.y());
    auto& menu = app.menuBarWindow();
    ASSERT_TRUE(runQtUntil([&] { return menu.isVisible(); })) << "the tray click showed nothing";
    EXPECT_LE(std::abs(menu.geometry().top() - tray.geometry().bottom()), 8);

    // Its History command opens the history window and makes the application regular.
    QWidget* history = menu.palette().row("history");
    ASSERT_NE(history, nullptr);
    ASSERT_TRUE(runQtUntil([&] { return history->isVisible(); }));
    const QPoint button = centreOf(history);
    test::x11::clickAt(button.x(), button.y());
    ASSERT_TRUE(runQtUntil([&] {
        QWidget* w = app.scenes().window("history");
        return w && w->isVisible() && w->isActiveWindow();
    })) << "the history window did not come to the front";
    QWidget* historyWindow = app.scenes().window("history");
    EXPECT_EQ(app.workspace().activationPolicy(), ActivationPolicy::regular);
    EXPECT_FALSE(test::x11::skipsTaskbar(historyWindow->winId()));
    EXPECT_FALSE(menu.isVisible());  // the palette went away when the command ran

    runQtUntil([] { return false; }, std::chrono::milliseconds(300));  // let it paint
    const auto shot = artifact("shell-history-from-tray.png");
    ASSERT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(shot)));

    // Hiding the application (before acting on another one) keeps the tray icon.
    app.workspace().hide();
    EXPECT_FALSE(historyWindow->isVisible());
    EXPECT_TRUE(runQtUntil([&] { return tray.isVisible() && tray.geometry().width() > 0; }));
    app.workspace().unhide();
    ASSERT_TRUE(runQtUntil([&] { return historyWindow->isVisible(); }));

    // Closing it, as a window manager's close button does, leaves no main window: accessory.
    test::x11::requestClose(historyWindow->winId());
    ASSERT_TRUE(runQtUntil([&] {
        return app.workspace().activationPolicy() == ActivationPolicy::accessory;
    })) << "the application stayed regular";
    EXPECT_FALSE(historyWindow->isVisible());
}
