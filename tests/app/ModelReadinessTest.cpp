/*
 * Covers what happens when a model is needed but not usable, and when models may be changed at
 * all. Asking for a missing model leads to one of three outcomes: the setup window, a hint with
 * the models page of the settings, or a hint alone while a download runs. The other tests follow
 * the hint's timer, the conditions that lock the models (phase, meeting, file queue, download) and
 * the last setup step, which completes the setup once the models are there. The harness records
 * opened windows and overlay calls, and time moves only when a test advances the loop.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/AppHarness.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;
using lark::test::AppHarness;
using platform::ActivationPolicy;
using runtime::seconds;

TEST(EnsureModelReady, AUsableModelNeedsNothingElse) {
    AppHarness h([](AppHarness&) { AppHarness::installModel(ModelID::whisper); });
    h.handOverOpeners();
    EXPECT_TRUE(h.app().ensureModelReady(ModelID::whisper));
    EXPECT_FALSE(h.app().overlayHint.get());
    EXPECT_TRUE(h.opened.empty());
    EXPECT_TRUE(h.workspace.events.empty());
}

TEST(EnsureModelReady, BeforeSetupWasCompletedItOpensSetupAtTheDownloadStepWithoutAHint) {
    AppHarness h;
    h.handOverOpeners();
    EXPECT_FALSE(h.app().ensureModelReady(ModelID::whisper));
    EXPECT_TRUE(h.app().needsSetup.get());
    // Steps count from 0 and the first four come before the download, so 4 is the download step.
    EXPECT_EQ(h.app().setupStep.get(), 4);
    EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
    EXPECT_EQ(h.workspace.events, std::vector<std::string>{"activate"});
    EXPECT_FALSE(h.app().overlayHint.get());
}

TEST(EnsureModelReady, AfterSetupItNamesTheMissingModelAndOpensTheModelsPage) {
    test::ScopedLocale english("en_US.UTF-8");
    AppHarness h([](AppHarness&) { AppHarness::writeSettings({{"setupCompleted", true}}); });
    h.handOverOpeners();
    EXPECT_FALSE(h.app().ensureModelReady(ModelID::qwen));
    EXPECT_EQ(h.app().overlayHint.get(), "Qwen3 4B is not on this computer.");
    EXPECT_EQ(h.app().settingsTabRequest.get(), "models");
    EXPECT_EQ(h.opened, std::vector<std::string>{"settings"});
    EXPECT_EQ(h.workspace.policy, ActivationPolicy::regular);
    // With the setup completed, the user is sent to the settings and the setup step stays at its
    // initial 0.
    EXPECT_EQ(h.app().setupStep.get(), 0);

    // The hint stands for 1500 ms: it is still there at 1.499 s and gone one millisecond later.
    h.loop.advance(seconds(1.499));
    EXPECT_TRUE(h.app().overlayHint.get());
    h.loop.advance(seconds(0.001));
    EXPECT_FALSE(h.app().overlayHint.get());
    // A hint also ends any copy offer, and with it the click tracking.
    EXPECT_EQ(h.overlay.events, (std::vector<std::string>{"untrack", "show", "hide"}));
}

TEST(EnsureModelReady, TheHintIsGermanInAGermanLocale) {
    test::ScopedLocale german("de_DE.UTF-8");
    AppHarness h([](AppHarness&) { AppHarness::writeSettings({{"setupCompleted", true}}); });
    h.app().ensureModelReady(ModelID::qwen);
    EXPECT_EQ(h.app().overlayHint.get(), "Qwen3 4B ist nicht auf diesem Computer.");
}

// Both hints are given at time 0, so the second one's timer is due at 1.5 s. The phase turns to
// working at 1 s, and at 2 s the text is still there: the timer has fired without hiding it, hence
// no "hide" among the events, and no timer is left to try again.
TEST(ShowHint, AHintOutlivesItsTimeWhileTheAppIsNotIdle) {
    AppHarness h;
    h.app().showHint("first", 1500);
    h.app().showHint("second", 1500);  // replaces the first and its timer
    h.loop.advance(seconds(1));
    h.app().phase = CapturePhase::working("Transcribing…");
    h.loop.advance(seconds(1));
    EXPECT_EQ(h.app().overlayHint.get(), "second");
    EXPECT_EQ(h.overlay.events, (std::vector<std::string>{"untrack", "show", "untrack", "show"}));
    EXPECT_EQ(h.loop.pendingTimers(), 0u);
}

TEST(CanManageModels, OnlyWhileIdleAndNoMeetingRuns) {
    AppHarness h;
    EXPECT_TRUE(h.app().canManageModels());
    for (const auto& phase : {CapturePhase::recording(), CapturePhase::handsFree(),
                              CapturePhase::working("Rewriting")}) {
        // The phase is set directly, so no recording or engine has to run for the check.
        h.app().phase = phase;
        EXPECT_FALSE(h.app().canManageModels());
    }
    h.app().phase = CapturePhase::idle();
    h.app().meetingActive = true;
    EXPECT_FALSE(h.app().canManageModels());
}

TEST(CanManageModels, NotWhileTheFileQueueWorks) {
    AppHarness h;
    const auto file = h.home.root() / "Talk.mp3";
    std::ofstream(file) << "sound";
    h.mediaDecoder.files[file] = {std::vector<float>(16000, 0.1f), {}};
    // The reply takes two seconds, which leaves a moment at 1 s where the queue is surely in the
    // middle of its work.
    h.speechComponent.reply("en", {{"Hello.", -0.5f, 1.2f, 0.1f}}, seconds(2));
    h.app().files.enqueue({file}, h.app().engineLeases, SpeechChoice::automatic);
    // Checked before the loop has run at all: the lock must hold from the moment of enqueueing,
    // not from the start of the transcription.
    EXPECT_FALSE(h.app().canManageModels());
    h.loop.advance(seconds(1));
    EXPECT_FALSE(h.app().canManageModels());  // transcribing
    h.loop.advance(seconds(1));
    h.loop.runUntilIdle();
    EXPECT_FALSE(h.app().files.isWorking().get());
    EXPECT_TRUE(h.app().canManageModels());  // the queue has run empty and unloaded
}

TEST(SetupDownloadStep, CompletesTheSetupAndClosesTheSetupWindowItself) {
    AppHarness h([](AppHarness&) { AppHarness::installRequiredModels(); });
    h.handOverOpeners();
    h.app().setupStep = 4;
    h.app().openWindow("history");
    h.app().openWindow("setup");
    h.loop.runUntilIdle();
    // The numbers are taken while both windows are open, since a closed window can no longer be
    // found by its name. They later tell exactly which of the two was closed.
    const auto history = h.windows.findVisible("history")->number;
    const auto setup = h.windows.findVisible("setup")->number;
    h.loop.run(h.app().runSetupStep());
    EXPECT_TRUE(h.app().settings.setupCompleted.get());
    // Read back from the stored settings, as the value in memory alone would not survive a
    // restart.
    EXPECT_EQ(AppHarness::readSettings()["setupCompleted"], true);
    EXPECT_FALSE(h.app().needsSetup.get());
    EXPECT_EQ(h.windows.find(setup), nullptr);
    EXPECT_NE(h.windows.find(history), nullptr);  // whatever has the focus stays open
    EXPECT_EQ(h.windows.events.back(), "close " + std::to_string(setup));
    // Completing the setup does not advance the step; it stays at the download step.
    EXPECT_EQ(h.app().setupStep.get(), 4);
}

TEST(SetupDownloadStep, WithoutTheModelsTheWindowStaysAtItsStep) {
    AppHarness h;
    h.handOverOpeners();
    // 7 and -1 lie outside the steps 0 to 4 and must neither be corrected nor be taken for a
    // permission step.
    for (const int step : {4, 7, -1}) {  // any step beyond the permissions is the download step
        h.app().setupStep = step;
        h.app().openWindow("setup");
        h.loop.run(h.app().runSetupStep());
        EXPECT_EQ(h.app().setupStep.get(), step);
        EXPECT_TRUE(h.app().needsSetup.get());
        EXPECT_FALSE(h.app().settings.setupCompleted.get());
        EXPECT_NE(h.windows.findVisible("setup"), nullptr);
    }
}

// The models are installed, so the setup would complete here if the recording did not forbid it.
TEST(SetupDownloadStep, DoesNothingWhileModelsMustNotChange) {
    AppHarness h([](AppHarness&) { AppHarness::installRequiredModels(); });
    h.app().setupStep = 4;
    h.app().phase = CapturePhase::recording();
    h.loop.run(h.app().runSetupStep());
    EXPECT_FALSE(h.app().settings.setupCompleted.get());
    EXPECT_TRUE(h.app().needsSetup.get());
    EXPECT_FALSE(AppModel::finishFirstText().empty());
}

TEST(EnsureModelReady, WhileADownloadRunsOnlyTheStillDownloadingHintIsShown) {
    test::ScopedLocale english("en_US.UTF-8");
    // The two values lead to different windows when no download runs: setup for false, the models
    // page for true. A running download has to take precedence over both.
    for (const bool setupCompleted : {false, true}) {
        AppHarness h([&](AppHarness&) {
            AppHarness::writeSettings({{"setupCompleted", setupCompleted}});
        });
        h.handOverOpeners();
        h.app().downloads.isRunning = true;
        EXPECT_FALSE(h.app().ensureModelReady(ModelID::whisper));
        EXPECT_EQ(h.app().overlayHint.get(), "The model is still downloading.");
        EXPECT_TRUE(h.opened.empty());
        EXPECT_FALSE(h.app().settingsTabRequest.get());
        EXPECT_EQ(h.app().setupStep.get(), 0);
        EXPECT_FALSE(h.app().canManageModels());
        h.app().downloads.isRunning = false;
    }
}
