// Without a model, on the real X display under its window manager (openbox): Record in the
// meeting window, a file chosen in the files window's chooser and Enter in the rewrite window each
// bring the setup window (before setup was completed) or the settings at their models page (after)
// to the front, in front of the window the action came from; the rewrite window hides nothing
// first.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileDialog>
#include <QSettings>
#include <QGuiApplication>
#include <QTabWidget>
#include <QKeyEvent>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/SettingsStore.hpp"
#include "base/AppFolders.hpp"
#include "shell/LarkscriberApp.hpp"
#include "tests/desktop/X11TestDriver.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/TempHome.hpp"
#include "windows/FilesView.hpp"
#include "windows/MeetingView.hpp"
#include "ui/ProminentButton.hpp"
#include "windows/SettingsView.hpp"

using namespace lark;
using lark::test::runQtUntil;

namespace {

QPoint centreOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

void clickOn(QWidget* w) {
    const QPoint at = centreOf(w);
    test::x11::clickAt(at.x(), at.y());
}

// Whether the window is the window manager's active one, stacked above `behind`.
bool inFrontOf(QWidget* window, QWidget* behind) {
    return window && window->isVisible() && test::x11::activeWindow() == window->winId() &&
           test::x11::stackedAbove(window->winId(), behind->winId());
}

struct UserAction {
    const char* name;
    const char* scene;                    // the window it comes from
    const char* model;                    // the model it needs, by its catalogue name
    std::function<void(QWidget&)> start;  // what the user does there
};

// A file chosen in the real chooser, which closes (and gives its parent back the focus) before
// the files window acts on the choice.
std::filesystem::path chosenFile;
std::vector<std::filesystem::path> chooseInTheDialog(QWidget* parent) {
    // The dialog writes its state (the folders visited) into Qt's own settings file as it closes,
    // in the folder Qt took from the process's first test home, long removed by now: pointed at
    // this test's home, the file goes with it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((chosenFile.parent_path() / "config").string()));
    QFileDialog dialog(parent, "Choose Files…");
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setDirectory(QString::fromStdString(chosenFile.parent_path().string()));
    dialog.selectFile(QString::fromStdString(chosenFile.filename().string()));
    // as the Choose button does (accept() is the dialog's own)
    QTimer::singleShot(300, &dialog, [&dialog] { QMetaObject::invokeMethod(&dialog, "accept"); });
    if (dialog.exec() != QDialog::Accepted) return {};
    std::vector<std::filesystem::path> chosen;
    for (const auto& file : dialog.selectedFiles()) chosen.emplace_back(file.toStdString());
    return chosen;
}

const UserAction actions[] = {
    {"Record", "meeting", "Whisper Large v3 Turbo",
     [](QWidget& window) { clickOn(static_cast<ui::MeetingView&>(window).recordButton()); }},
    {"a chosen file", "files", "Whisper Large v3 Turbo",
     [](QWidget& window) {
         auto& files = static_cast<ui::FilesView&>(window);
         files.setFileChooser(chooseInTheDialog);
         auto* choose = files.findChild<QWidget*>("files.choose");
         ASSERT_NE(choose, nullptr);
         clickOn(choose);
     }},
    {"Enter in the rewrite window", "rewrite", "Qwen3 4B",
     [](QWidget& window) {
         // as the key arrives: at the widget with the keyboard focus in the rewrite window
         QWidget* focus = window.focusWidget() ? window.focusWidget() : &window;
         QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
         QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r");
         QCoreApplication::sendEvent(focus, &press);
         QCoreApplication::sendEvent(focus, &release);
     }},
};

void writeSetupCompleted() {
    const auto folder = folders::applicationSupport();
    std::filesystem::create_directories(folder);
    auto settings = SettingsStore::Stored{}.encode();  // the whole file, as the store writes it
    settings["setupCompleted"] = true;
    std::ofstream(folder / "settings.json") << settings.dump();
}

}  // namespace

class ReadinessOnTheDesktop : public ::testing::TestWithParam<bool> {};

TEST_P(ReadinessOnTheDesktop, EveryActionBringsWhereToGetTheModelToTheFront) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop services first";
    const bool setupCompleted = GetParam();
    for (const UserAction& action : actions) {
        SCOPED_TRACE(action.name);
        test::TempHome home;
        test::ScopedLocale english("en_US.UTF-8");
        chosenFile = home.root() / "Talk.wav";
        std::ofstream(chosenFile) << "RIFF";
        if (setupCompleted) writeSetupCompleted();
        test::qtApplication(test::QtDisplay::desktop);
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        auto app = std::make_unique<LarkscriberApp>();
        app->start();
        AppModel& model = app->model();
        ASSERT_TRUE(runQtUntil([&] { return model.didBootstrap.get(); }));
        auto setup = [&] { return app->scenes().window("setup"); };
        if (!setupCompleted) {
            // the bootstrap's setup window, which the user leaves open behind what comes next
            ASSERT_TRUE(runQtUntil([&] { return setup() && setup()->isVisible(); }));
        }

        // The window the action comes from, in front (the rewrite window with a selection read).
        if (std::string(action.scene) == "rewrite") {
            model.rewriteText = std::string("teh draft");
            model.showRewrite = true;
        }
        model.openWindow(action.scene);
        QWidget* source = nullptr;
        ASSERT_TRUE(runQtUntil([&] {
            source = app->scenes().window(action.scene);
            return source && source->isVisible() && source->isActiveWindow() &&
                   test::x11::activeWindow() == source->winId();
        })) << "the " << action.scene << " window did not come to the front";
        runQtUntil([] { return false; }, std::chrono::milliseconds(200));  // settled

        std::vector<std::string> hints;
        auto hintWatch = model.overlayHint.observe([&](const std::optional<std::string>& hint) {
            if (hint) hints.push_back(*hint);
        });
        action.start(*source);
        if (setupCompleted) {
            auto settings = [&] { return static_cast<ui::SettingsView*>(app->scenes().settingsWindow()); };
            ASSERT_TRUE(runQtUntil([&] { return settings() && inFrontOf(settings(), source); }))
                << "the models page did not come in front of the " << action.scene << " window";
            EXPECT_EQ(settings()->currentTab(), ui::SettingsTab::models);
            EXPECT_EQ(hints, std::vector<std::string>{std::string(action.model) + " is not on this computer."});
        } else {
            ASSERT_TRUE(runQtUntil([&] { return inFrontOf(setup(), source); }))
                << "the setup window did not come in front of the " << action.scene << " window";
            EXPECT_EQ(model.setupStep.get(), 4);
            EXPECT_TRUE(hints.empty());
            // and it stays there: nothing takes the focus back a moment later
            runQtUntil([] { return false; }, std::chrono::milliseconds(600));
            EXPECT_TRUE(inFrontOf(setup(), source));
        }
        // Nothing was hidden on the way: the window the action came from is still open.
        EXPECT_TRUE(source->isVisible());
        EXPECT_TRUE(model.meetingChunks.get().empty());
        EXPECT_TRUE(model.files.jobs().get().empty());
        // The hint's capsule has gone before the application does (its timers end with it).
        EXPECT_TRUE(runQtUntil([&] { return !model.overlayHint.get(); }));
        runQtUntil([] { return false; }, std::chrono::milliseconds(900));
        app.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterSetup, ReadinessOnTheDesktop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("AfterSetup") : std::string("BeforeSetup");
                         });
