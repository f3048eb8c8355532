// The bare windows over a model on the virtual clock, drawn off screen.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "ui/CommandPalette.hpp"
#include "windows/FilesView.hpp"
#include "windows/MenuBarLabel.hpp"
#include "windows/OnboardingView.hpp"
#include "windows/Scenes.hpp"
#include "windows/SettingsView.hpp"

using namespace lark;
using lark::test::AppHarness;

namespace {

// Members are initialised before the constructor's body runs, so the English locale is in place
// before the Qt application is asked for. The tests compare button and window texts literally and
// depend on it.
struct ShellViews : ::testing::Test {
    ShellViews() { test::qtApplication(); }
    test::ScopedLocale english{"en_US.UTF-8"};
};

}  // namespace

TEST_F(ShellViews, SettingsSelectTheRequestedPageAndTagTheirWindow) {
    AppHarness h;
    ui::SettingsView settings(h.app());
    // The view takes the request, selects the page and empties the request again, all within this
    // assignment.
    h.app().settingsTabRequest = std::string("models");
    EXPECT_EQ(settings.currentTab(), ui::SettingsTab::models);
    EXPECT_FALSE(h.app().settingsTabRequest.get());

    // Names are matched with their case, and a request that matches no page is not cleared.
    h.app().settingsTabRequest = std::string("Models");  // no such page: left as it is
    EXPECT_EQ(settings.currentTab(), ui::SettingsTab::models);
    EXPECT_EQ(h.app().settingsTabRequest.get(), "Models");

    settings.show();
    EXPECT_EQ(settings.objectName().toStdString(), "larkscriber.settings");
    EXPECT_EQ(h.workspace.policy, platform::ActivationPolicy::regular);
    settings.hide();
    // Runs what the shown window has queued while the view and the harness still exist.
    h.loop.runUntilIdle();
}

TEST_F(ShellViews, TheLaunchAtLoginSwitchSavesTheSettingAndAppliesIt) {
    AppHarness h;
    ui::SettingsView settings(h.app());
    settings.launchAtLoginToggle()->setChecked(true);
    EXPECT_TRUE(h.app().settings.launchAtLogin.get());
    EXPECT_EQ(h.loginItem.events, std::vector<std::string>{"register"});
    settings.launchAtLoginToggle()->setChecked(false);
    // The list keeps growing, so this also shows that each switch caused exactly one call.
    EXPECT_EQ(h.loginItem.events, (std::vector<std::string>{"register", "unregister"}));
}

TEST_F(ShellViews, TheSetupButtonRunsTheStepAndNamesTheNextOne) {
    AppHarness h;
    ui::OnboardingView setup(h.app());
    EXPECT_EQ(setup.primaryButton()->text(), "Get Started");
    setup.primaryButton()->click();
    // The step is only checked once the loop has run what the press started.
    h.loop.runUntilIdle();
    EXPECT_EQ(h.app().setupStep.get(), 1);
    EXPECT_EQ(setup.primaryButton()->text(), "Allow");
    h.permissions.microphone = platform::MicrophoneAuthorization::authorized;
    // Changing the fake permission alone tells the view nothing. Leaving step 1 and coming back
    // enters it again, and the button goes from "Allow" to "Continue".
    h.app().setupStep = 2;
    h.app().setupStep = 1;  // the poll checks the step's permission again
    EXPECT_TRUE(setup.granted());
    EXPECT_EQ(setup.primaryButton()->text(), "Continue");

    h.app().setupStep = 4;
    EXPECT_EQ(setup.primaryButton()->text(), "Download");
    EXPECT_TRUE(setup.primaryButton()->isEnabled());
    h.app().phase = CapturePhase::recording();
    EXPECT_FALSE(setup.primaryButton()->isEnabled());  // models must not change now
    h.app().phase = CapturePhase::idle();

    auto& downloads = h.app().downloads;
    // Status and fraction are filled in before the run is marked as running, so whoever reacts to
    // that mark finds both set.
    downloads.status = std::string("Downloading Whisper");
    downloads.fraction = 0.25;
    downloads.isRunning = true;
    EXPECT_FALSE(setup.primaryButton()->isEnabled());  // a press during a run does nothing
    downloads.isRunning = false;
    // The error is set after the run has ended: the button is enabled again, now with the text for
    // a retry.
    downloads.lastError = std::string("The download failed.");
    EXPECT_TRUE(setup.primaryButton()->isEnabled());
    EXPECT_EQ(setup.primaryButton()->text(), "Try Again");
}

TEST_F(ShellViews, AScenesWindowIsMadeOnceAndCarriesItsIdentifier) {
    AppHarness h;
    ui::Scenes scenes;
    int made = 0;
    scenes.add({"files", {"Files", "Dateien"}, {620, 480}, [&] {
                    ++made;
                    return std::make_unique<ui::FilesView>(h.app());
                }});
    scenes.opener().call("files");
    // Closing must only hide the window: the next call has to bring back the same one, which the
    // count of 1 checks.
    scenes.window("files")->close();
    scenes.opener().call("files");
    // An identifier no scene was added under must make no window and leave the open one alone.
    scenes.opener().call("nothing");
    EXPECT_EQ(made, 1);
    ASSERT_NE(scenes.window("files"), nullptr);
    EXPECT_EQ(scenes.window("files")->objectName(), "files");
    EXPECT_EQ(scenes.window("files")->windowTitle(), "Files");
    EXPECT_EQ(scenes.window("files")->size(), QSize(620, 480));
    EXPECT_TRUE(scenes.window("files")->isVisible());
    // Lets go of the windows while the app model their view was built on still exists.
    scenes.clear();
}

TEST_F(ShellViews, WithoutASystemTrayThePaletteGetsAWindowOfItsOwnAndSaysWhy) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // off screen there is no tray
    AppHarness h;
    ui::Scenes scenes;
    ui::MenuBarWindow window(h.app());
    // The label is built on the scenes and the window, so it is declared last and destroyed first.
    ui::MenuBarLabel label(h.app(), scenes, window);
    // Showing the label is what makes it look for a tray and, finding none, open the palette's
    // window and set the message.
    label.show();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.standalone());
    EXPECT_EQ(h.app().statusMessage.get(), "No system tray here: Larkscriber runs in this window.");
    EXPECT_EQ(window.palette().statusText(), "No system tray here: Larkscriber runs in this window.");
    // The label's task still hands over the openers and runs the bootstrap.
    ASSERT_TRUE(test::runQtUntil([&] { return h.app().didBootstrap.get(); }));
    EXPECT_TRUE(h.app().opener.get());
    window.hide();
    h.loop.runUntilIdle();
}
