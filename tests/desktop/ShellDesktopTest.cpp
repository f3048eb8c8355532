// The application on a real X display with a tray host: it starts as a tray application, opens
// a window from its tray icon and becomes an accessory again when that window closes.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "shell/LarkscriberApp.hpp"
#include "runtime/Spawn.hpp"
#include "ui/PaletteRow.hpp"
#include "tests/desktop/X11TestDriver.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/SoundFixtures.hpp"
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

// Quitting while a blocking job still runs on the worker pool: the job finishes, the task that
// awaits it resumes and ends, and nothing is posted into the main executor once it is gone.
TEST(ShellDesktop, QuitsWhileAJobStillRunsOnThePool) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop services first";
    test::TempHome home;
    test::qtApplication(test::QtDisplay::desktop);

    std::atomic<bool> started{false}, jobEnded{false}, taskEnded{false};
    auto app = std::make_unique<LarkscriberApp>();
    app->start();
    auto flow = [](runtime::Executor& pool, std::atomic<bool>& started, std::atomic<bool>& jobEnded,
                   std::atomic<bool>& taskEnded) -> runtime::Task<> {
        auto job = [&] {
            started = true;
            // Outlasts the start of the shutdown: the job is running while the application goes.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            jobEnded = true;
        };
        co_await pool.run(std::move(job));
        taskEnded = true;
    };
    runtime::spawn(app->mainExecutor(), flow(app->pool(), started, jobEnded, taskEnded));
    ASSERT_TRUE(runQtUntil([&] { return started.load(); }));
    app.reset();
    EXPECT_TRUE(jobEnded);
    EXPECT_TRUE(taskEnded);
}

// Quitting while a file transcription decodes a long recording on the pool: the decoding stops,
// the application goes without a crash or a leak, and no transcript (whole or half) is left.
TEST(ShellDesktop, QuitsWhileAFileIsBeingTranscribed) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop services first";
    test::TempHome home;
    test::qtApplication(test::QtDisplay::desktop);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("lark-quit-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto recording = folder / "long interview.mp3";
    // An hour of quiet, which takes a while to decode.
    ASSERT_EQ(lark::testing::runTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                      "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3600",
                                      "-c:a", "libmp3lame", "-b:a", "8k", recording.string()}),
              0);

    auto app = std::make_unique<LarkscriberApp>();
    app->start();
    AppModel& model = app->model();
    model.files.enqueue({recording}, model.engineLeases, model.settings.language.get());
    ASSERT_TRUE(runQtUntil([&] { return model.files.isWorking().get(); }));
    runQtUntil([] { return false; }, std::chrono::milliseconds(200));  // well into the decoding
    const auto began = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5))
        << "the quit waited for the whole decoding";

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"long interview.mp3"});
    std::filesystem::remove_all(folder);
}
