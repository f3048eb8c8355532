/*
 * Drives the whole app through AppHarness and checks which windows come to the front, when the app
 * switches between regular and accessory, and how hiding and the palette behave. Fake windows and
 * a fake workspace record what happens as text events, so the tests can compare order as well as
 * outcome. Much of the work is queued on the harness's loop: a call does its first part at once,
 * and the rest appears only after the loop is run or its time is advanced.
 */
#include <gtest/gtest.h>

#include "tests/support/AppHarness.hpp"

using namespace lark;
using lark::test::AppHarness;
using platform::ActivationPolicy;
using runtime::seconds;

namespace {

// The constructor hands over the window openers and starts the close watch, so each test in this
// fixture begins with both in place. ws refers to the harness's own event list and must stay
// declared after h.
struct WindowPresentation : ::testing::Test {
    WindowPresentation() {
        h.handOverOpeners();
        h.app().watchWindowClose();
    }
    AppHarness h;
    std::vector<std::string>& ws = h.workspace.events;
};

}  // namespace

TEST_F(WindowPresentation, OpeningAWindowMakesTheAppRegularAndRaisesItTwice) {
    h.app().openWindow("history");
    EXPECT_EQ(h.opened, std::vector<std::string>{"history"});
    // These three events come before the loop has run. Finding the window and raising it is left
    // to the loop.
    EXPECT_EQ(ws, (std::vector<std::string>{"policy regular", "unhide", "activate"}));
    h.loop.runUntilIdle();
    const auto number = h.windows.findVisible("history")->number;
    const auto front = "front " + std::to_string(number);
    EXPECT_EQ(h.windows.events, (std::vector<std::string>{front, front}));
    EXPECT_EQ(ws.back(), "activate");
    EXPECT_EQ(h.windows.scans, 1);
    // The window was found by the first scan, so no timer for another one may remain.
    EXPECT_EQ(h.loop.pendingTimers(), 0u);
}

TEST_F(WindowPresentation, AWindowThatAppearsLateIsFoundByALaterScan) {
    h.openerCreatesWindows = false;
    h.app().openWindow("meeting");
    h.loop.runUntilIdle();
    EXPECT_EQ(h.windows.scans, 1);
    // Scans are 0.04 s apart. The first ran at 0 and this one at 0.04; the window is added at
    // 0.06, between two scans, and is found at 0.08.
    h.loop.advance(seconds(0.04));  // second scan: still nothing
    h.loop.advance(seconds(0.02));
    const auto number = h.windows.addWindow("meeting");
    h.loop.advance(seconds(0.02));  // third scan, at 0.08 s
    EXPECT_EQ(h.windows.scans, 3);
    EXPECT_EQ(h.windows.events.size(), 2u);
    EXPECT_EQ(h.windows.events.front(), "front " + std::to_string(number));
    // Once the window has been found, further time brings no more scans.
    h.loop.advance(seconds(1));
    EXPECT_EQ(h.windows.scans, 3);
}

TEST_F(WindowPresentation, AWindowThatNeverComesIsLookedForTwelveTimesThenGivenUp) {
    h.openerCreatesWindows = false;
    h.app().openWindow("files");
    // One scan at 0 s and eleven more at steps of 0.04 s make twelve, the last at 0.44 s.
    h.loop.advance(seconds(0.04 * 11));
    EXPECT_EQ(h.windows.scans, 12);
    h.loop.advance(seconds(0.04));  // the last wait ends the loop without another scan
    EXPECT_EQ(h.loop.pendingTimers(), 0u);
    // The window comes after the search has ended, so it is neither scanned for nor raised.
    h.windows.addWindow("files");
    h.loop.advance(seconds(1));
    EXPECT_EQ(h.windows.scans, 12);
    EXPECT_TRUE(h.windows.events.empty());
    EXPECT_EQ(h.workspace.policy, ActivationPolicy::regular);  // stays until a window closes
}

TEST_F(WindowPresentation, ASceneMatchesOnlyVisibleWindowsWhoseIdentifierBeginsWithIt) {
    const platform::WindowInfo cases[] = {
        {1, "history", true, true, false},
        {2, "history-AppWindow-1", true, true, false},
        {3, "history", false, true, false},
        {4, "his", true, true, false},
        {5, std::nullopt, true, true, false},
    };
    // The scene name must be a prefix of the identifier: "history-AppWindow-1" matches "history",
    // while "his" is too short. The third case differs from the first only in being hidden, and a
    // window with no identifier never matches.
    const bool expected[] = {true, true, false, false, false};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(isSceneWindow(cases[i], "history"), expected[i]) << i;
    }
    // The settings window follows other rules: a hidden one matches, but the identifier has to be
    // equal as a whole, so the suffix ".x" rules it out.
    EXPECT_TRUE(isSettingsWindow({1, "larkscriber.settings", false, true, false}));
    EXPECT_FALSE(isSettingsWindow({1, "larkscriber.settings.x", true, true, false}));
    EXPECT_FALSE(isSettingsWindow({1, std::nullopt, true, true, false}));
}

TEST_F(WindowPresentation, OpeningTheSettingsCallsItsOpenerAndRaisesTheSettingsWindow) {
    h.app().openSettings();
    EXPECT_EQ(h.opened, std::vector<std::string>{"settings"});
    h.loop.runUntilIdle();
    const auto* settings = h.windows.findVisible("larkscriber.settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(h.windows.events.front(), "front " + std::to_string(settings->number));
    EXPECT_EQ(h.workspace.policy, ActivationPolicy::regular);
}

TEST_F(WindowPresentation, ClosingTheLastMainWindowReturnsToAccessoryPanelsAside) {
    h.app().openWindow("history");
    h.loop.runUntilIdle();
    // Both panels are still open when the history window closes. If they counted as main windows,
    // the app would stay regular.
    h.windows.addWindow("palette", /*isPanel=*/true);
    h.windows.addWindow("capsule", /*isPanel=*/true);
    ASSERT_EQ(h.workspace.policy, ActivationPolicy::regular);

    h.windows.userCloses(h.windows.findVisible("history")->number);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.workspace.policy, ActivationPolicy::accessory);
}

TEST_F(WindowPresentation, AnotherVisibleMainWindowKeepsTheAppRegular) {
    h.app().openWindow("history");
    h.app().openWindow("meeting");
    h.loop.runUntilIdle();
    h.windows.userCloses(h.windows.findVisible("history")->number);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.workspace.policy, ActivationPolicy::regular);

    // A hidden window does not count.
    h.windows.findVisible("meeting")->visible = false;
    // Announces a close without naming a window, which makes the app count again. The meeting
    // window is still there but hidden, so nothing keeps the app regular.
    h.windows.sendWillCloseWithoutWindow();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.workspace.policy, ActivationPolicy::accessory);
}

TEST_F(WindowPresentation, AClosingObjectThatIsNoWindowLetsEveryVisibleMainWindowCount) {
    h.app().openWindow("files");
    h.loop.runUntilIdle();
    // With no closing window to leave out of the count, the files window counts and the policy
    // stays as it is.
    h.windows.sendWillCloseWithoutWindow();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.workspace.policy, ActivationPolicy::regular);
}

// Every way into setup: the setup window, already open behind the window the user acted in,
// comes to the front; the application is only activated (the policy stays accessory).
TEST(SetupWindowPresentation, ComesInFrontOfTheWindowTheActionCameFrom) {
    // act is the user action that leads into setup, and step is the setup step the app must show
    // afterwards.
    struct Case {
        const char* name;
        std::function<void(AppHarness&)> act;
        int step;
    };
    const Case cases[] = {
        {"bootstrap", [](AppHarness& h) { h.app().bootstrap(); }, 0},
        {"a missing model", [](AppHarness& h) { h.app().ensureModelReady(ModelID::whisper); }, 4},
        {"a dictation without the microphone",
         [](AppHarness& h) {
             // Permission has to be denied before dictation is started, since it is what sends the
             // app to setup at step 1.
             h.permissions.microphone = platform::MicrophoneAuthorization::denied;
             h.app().startDictation(false);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        h.handOverOpeners();
        const auto setup = h.windows.addWindow("setup");
        h.windows.addWindow("meeting");  // opened later, in front
        // Drops events recorded while the harness and its windows were prepared, so the list
        // compared below holds only what the action caused.
        h.workspace.events.clear();
        c.act(h);
        h.loop.runUntilIdle();
        const auto front = "front " + std::to_string(setup);
        EXPECT_EQ(h.windows.events, (std::vector<std::string>{front, front}));
        EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
        // Three activations, with no "policy regular" and no "unhide" among them, unlike
        // openWindow("history") in the first test.
        EXPECT_EQ(h.workspace.events, (std::vector<std::string>{"activate", "activate", "activate"}));
        EXPECT_EQ(h.workspace.policy, ActivationPolicy::accessory);
        EXPECT_EQ(h.app().setupStep.get(), c.step);
        EXPECT_TRUE(h.app().needsSetup.get());
    }
}

TEST_F(WindowPresentation, TheWindowCloseWatchIsInstalledOnce) {
    // The fixture's constructor has already installed the watch, so these are the second and third
    // calls, and there must still be one observer.
    h.app().watchWindowClose();
    h.app().watchWindowClose();
    EXPECT_EQ(h.windows.closeObservers(), 1u);
    EXPECT_TRUE(h.app().watchesWindowClose.get());
}

TEST(RunAfterHidingApp, HidesOnlyWhenActiveAndActsAQuarterSecondLater) {
    for (const bool active : {true, false}) {
        AppHarness h;
        h.workspace.active = active;
        bool acted = false;
        auto task = runtime::spawn(h.loop, h.app().runAfterHidingApp([&] { acted = true; }));
        h.loop.runUntilIdle();
        // An app that is not active is left unhidden, but the wait before the action applies in
        // both cases.
        EXPECT_EQ(h.workspace.hidden, active);
        h.loop.advance(seconds(0.249));
        EXPECT_FALSE(acted);
        // Brings the total to 0.25 s. The check at 0.249 s shows that the action does not run
        // early.
        h.loop.advance(seconds(0.001));
        EXPECT_TRUE(acted);
        EXPECT_TRUE(task.isDone());
    }
}

TEST(RunAfterHidingApp, ACancelledWaitStillRunsTheAction) {
    AppHarness h;
    h.workspace.active = true;
    bool acted = false;
    auto task = runtime::spawn(h.loop, h.app().runAfterHidingApp([&] { acted = true; }));
    h.loop.advance(seconds(0.1));
    // Cancelled 0.1 s into the wait of 0.25 s. No more time is advanced below, so the action must
    // run because the wait was cut short, and the task still ends without an error.
    task.cancel();
    h.loop.runUntilIdle();
    EXPECT_TRUE(acted);
    EXPECT_TRUE(task.isDone());
    EXPECT_FALSE(task.error());
}

TEST(PaletteShortcut, TogglesTheFloatingPalette) {
    AppHarness h;
    h.app().commandPaletteShortcutPressed();
    EXPECT_TRUE(h.palette.events.empty());  // on the main thread, in a task of its own
    h.loop.runUntilIdle();
    // The loop has run the first press, so the palette is showing and this press takes it away
    // again.
    h.app().commandPaletteShortcutPressed();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.palette.events, (std::vector<std::string>{"show", "orderOut"}));
}
