/*
 * Checks what the model does when the application starts: whether setup is still needed, whether
 * its window opens, and how the launch-at-login setting is brought in line with the system's login
 * item. Tests prepare settings and installed models through the harness's callback, hand over the
 * window openers where a window may open, then call the bootstrap and read the model's fields and
 * the events its fake adapters recorded. Openers have to be handed over before the bootstrap for
 * the setup window to appear.
 */
#include <gtest/gtest.h>

#include "tests/support/AppHarness.hpp"

using namespace lark;
using lark::test::AppHarness;
using platform::LoginItemStatus;

namespace {

bool contains(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

}  // namespace

TEST(Bootstrap, RunsOnceWhateverCallsIt) {
    AppHarness h;
    h.handOverOpeners();
    h.app().bootstrap();
    h.handOverOpeners();  // the label's task runs again: openers again, bootstrap returns
    h.app().bootstrap();
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.app().didBootstrap.get());
    EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
    EXPECT_EQ(h.permissions.count("accessibility?"), 1);  // one permission pass
    // A second full pass would add another observer of each kind, and window changes would then be
    // handled twice.
    EXPECT_EQ(h.windows.activeObservers(), 1u);
    EXPECT_EQ(h.windows.closeObservers(), 1u);
}

TEST(Bootstrap, ModelsInstalledAndCurrentCompleteTheSetupWithoutAWindow) {
    AppHarness h([](AppHarness&) { AppHarness::installRequiredModels(); });
    // With no settings file beforehand, the completed flag read back below must have been set and
    // saved by the bootstrap itself.
    ASSERT_FALSE(AppHarness::readSettings().is_object());  // nothing written yet
    h.handOverOpeners();
    h.app().bootstrap();
    h.loop.runUntilIdle();
    EXPECT_FALSE(h.app().needsSetup.get());
    EXPECT_TRUE(h.app().settings.setupCompleted.get());
    EXPECT_EQ(AppHarness::readSettings()["setupCompleted"], true);  // saved
    EXPECT_TRUE(h.opened.empty());
    EXPECT_FALSE(contains(h.workspace.events, "activate"));
}

TEST(Bootstrap, AModelWithAnOutdatedRecordIsNotReady) {
    AppHarness h([](AppHarness&) {
        AppHarness::installRequiredModels();
        // The models stay installed and just the recorded revision differs, which is enough to
        // make setup necessary. It is saved after the installation step so that this record is the
        // last one written.
        ModelInstallationStore records;
        records.record(ModelID::qwen, "Qwen3-4B-Instruct-2507-4bit-0");
        records.save(ModelInstallationStore::defaultLocation());
    });
    h.handOverOpeners();
    h.app().bootstrap();
    EXPECT_TRUE(h.app().needsSetup.get());
    EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
    EXPECT_FALSE(h.app().settings.setupCompleted.get());
}

// The saved flag decides: one model is installed here, and setup still counts as done.
TEST(Bootstrap, SetupCompletedEarlierOpensNothingEvenWithAModelMissing) {
    AppHarness h([](AppHarness&) {
        AppHarness::writeSettings({{"setupCompleted", true}});
        AppHarness::installModel(ModelID::qwen);
    });
    h.handOverOpeners();
    h.app().bootstrap();
    EXPECT_FALSE(h.app().needsSetup.get());
    EXPECT_TRUE(h.opened.empty());
}

TEST(Bootstrap, OtherwiseTheSetupWindowOpensWithActivationButNoPolicySwitch) {
    AppHarness h;
    h.handOverOpeners();
    h.app().bootstrap();
    // The loop has not been run, so the window and the activation must come from within the
    // bootstrap call itself.
    EXPECT_TRUE(h.app().needsSetup.get());
    EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
    EXPECT_TRUE(contains(h.workspace.events, "activate"));
    EXPECT_FALSE(contains(h.workspace.events, "policy regular"));
    EXPECT_EQ(h.app().setupStep.get(), 0);
}

TEST(Bootstrap, WithoutOpenersTheAppIsOnlyActivated) {
    AppHarness h;
    h.app().bootstrap();
    EXPECT_TRUE(h.app().needsSetup.get());
    // Comparing the whole list also proves that no policy change was recorded.
    EXPECT_EQ(h.workspace.events, std::vector<std::string>{"activate"});
}

TEST(LaunchAtLogin, RegistersOrUnregistersOnlyWhenTheStatusDiffers) {
    struct Case {
        bool setting;
        LoginItemStatus status;
        std::vector<std::string> calls;
    };
    // With the setting on, enabled is the one status here that needs no call. With it off, both
    // enabled and requiresApproval have something to take back, while notRegistered and notFound
    // do not.
    const Case cases[] = {
        {true, LoginItemStatus::enabled, {}},
        {true, LoginItemStatus::notRegistered, {"register"}},
        {true, LoginItemStatus::requiresApproval, {"register"}},
        {false, LoginItemStatus::enabled, {"unregister"}},
        // Registered, waiting for the user's approval: switched off, it is taken back.
        {false, LoginItemStatus::requiresApproval, {"unregister"}},
        {false, LoginItemStatus::notRegistered, {}},
        {false, LoginItemStatus::notFound, {}},
    };
    for (const auto& c : cases) {
        // A fresh harness for each row keeps the calls recorded for one row out of the next.
        AppHarness h([&](AppHarness&) { AppHarness::writeSettings({{"launchAtLogin", c.setting}}); });
        // Set after the model exists, so the status has to be read during the bootstrap and not
        // when the model is made.
        h.loginItem.current = c.status;
        h.app().bootstrap();
        EXPECT_EQ(h.loginItem.events, c.calls) << c.setting << " " << static_cast<int>(c.status);
        EXPECT_TRUE(h.app().statusMessage.get().empty());
    }
}

TEST(LaunchAtLogin, AFailureBecomesTheStatusMessageAndTheSettingStays) {
    AppHarness h([](AppHarness&) { AppHarness::writeSettings({{"launchAtLogin", true}}); });
    h.loginItem.failWith = "Permission denied";
    h.app().applyLaunchAtLogin();
    EXPECT_EQ(h.app().statusMessage.get(), "Permission denied");
    // The user's choice is kept in memory and on disk although registering failed. That is what
    // lets the second call below try again: the setting is still on and the item is not yet
    // enabled.
    EXPECT_TRUE(h.app().settings.launchAtLogin.get());
    EXPECT_EQ(AppHarness::readSettings()["launchAtLogin"], true);

    h.loginItem.failWith.reset();  // the next change tries again
    h.app().applyLaunchAtLogin();
    EXPECT_EQ(h.loginItem.current, LoginItemStatus::enabled);
}
