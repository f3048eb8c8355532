/*
 * Exercises how the app learns of and asks for the system permissions. A watch task checks input
 * monitoring and accessibility once a second, raises permissionRevision on each pass and ends when
 * both are granted. The prompts ask the system and then open the matching settings pane, if the
 * desktop has one. The setup steps use the same requests one after the other, and the microphone
 * step waits for its answer before it moves on. The fake permissions log each call, so the tests
 * can check order and number.
 */
#include <gtest/gtest.h>

#include "tests/support/AppHarness.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::seconds;

TEST(PermissionWatch, BothGrantedAtLaunchMakesOnePassAndNeverSleeps) {
    AppHarness h;
    h.permissions.listenEvents = true;
    h.permissions.accessibilityTrusted = true;
    h.app().watchPermissions();
    EXPECT_TRUE(h.app().permissionWatch.get());
    h.loop.runUntilIdle();
    // The first pass is made at once and counted even though nothing is missing; with both granted
    // the task then ends without setting a timer.
    EXPECT_EQ(h.app().permissionRevision.get(), 1);
    EXPECT_FALSE(h.app().permissionWatch.get());
    EXPECT_EQ(h.loop.pendingTimers(), 0u);
    EXPECT_EQ(h.permissions.count("accessibility?"), 1);
    EXPECT_EQ(h.permissions.count("accessibility prompt"), 0);  // the watch never prompts
}

TEST(PermissionWatch, PollsEverySecondWhileOneIsMissingAndStopsWhenBothAreGranted) {
    AppHarness h;
    h.app().watchPermissions();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.app().permissionRevision.get(), 1);
    // The second pass is due exactly one second after the first, so the revision is still 1 at
    // 0.999 s.
    h.loop.advance(seconds(0.999));
    EXPECT_EQ(h.app().permissionRevision.get(), 1);
    h.loop.advance(seconds(0.001));
    EXPECT_EQ(h.app().permissionRevision.get(), 2);

    h.permissions.listenEvents = true;  // input monitoring granted: accessibility still missing
    h.loop.advance(seconds(3));
    // Three more seconds bring three more passes, from 2 to 5. One granted permission is not
    // enough to end the watch.
    EXPECT_EQ(h.app().permissionRevision.get(), 5);
    EXPECT_TRUE(h.app().permissionWatch.get());

    h.permissions.accessibilityTrusted = true;
    h.loop.advance(seconds(1));
    // The sixth pass is the one that sees both granted. It is still counted, and nothing follows
    // it in the next ten seconds.
    EXPECT_EQ(h.app().permissionRevision.get(), 6);
    EXPECT_FALSE(h.app().permissionWatch.get());
    h.loop.advance(seconds(10));
    EXPECT_EQ(h.app().permissionRevision.get(), 6);
    EXPECT_EQ(h.permissions.count("accessibility?"), 6);  // one check a pass
}

TEST(PermissionWatch, ASecondStartWhileItRunsDoesNothing) {
    AppHarness h;
    h.app().watchPermissions();
    const auto first = h.app().permissionWatch.get();
    h.app().watchPermissions();
    EXPECT_EQ(h.app().permissionWatch.get(), first);
    h.loop.advance(seconds(2.5));
    // Passes fall at 0, 1 and 2 s, which makes 3. A second watch running beside the first would
    // have doubled that.
    EXPECT_EQ(h.app().permissionRevision.get(), 3);
}

TEST(PermissionPrompts, InputMonitoringRequestsAccessThenOpensItsPane) {
    AppHarness h;
    h.app().openInputMonitoringSettings();
    // Only the first event is compared, because applying the dictation key afterwards may log a
    // further check of the access.
    EXPECT_EQ(h.permissions.events.front(), "listen request");
    EXPECT_EQ(h.urlOpener.opened, std::vector<std::string>{"settings:input-monitoring"});
}

TEST(PermissionPrompts, AccessibilityPromptsThenOpensItsPane) {
    AppHarness h;
    h.app().openAccessibilitySettings();
    EXPECT_EQ(h.permissions.events, std::vector<std::string>{"accessibility prompt"});
    EXPECT_EQ(h.urlOpener.opened, std::vector<std::string>{"settings:accessibility"});
}

TEST(PermissionPrompts, ADesktopWithoutSuchPanesOpensNothingButStillAsks) {
    AppHarness h([](AppHarness& self) {
        self.words.inputMonitoringSettings.reset();
        self.words.accessibilitySettings.reset();
    });
    h.app().openInputMonitoringSettings();
    h.app().openAccessibilitySettings();
    EXPECT_EQ(h.permissions.events.front(), "listen request");
    EXPECT_EQ(h.permissions.events.back(), "accessibility prompt");
    EXPECT_TRUE(h.urlOpener.opened.empty());
}

TEST(PlatformWords, TheDictationKeysAreNamedByThePlatform) {
    test::ScopedLocale english("en_US.UTF-8");
    AppHarness h;
    EXPECT_EQ(h.app().dictationKeyTitle(DictationKey::rightOption), "Right Alt");
    EXPECT_EQ(h.app().dictationKeyTitle(DictationKey::leftOption), "Left Alt");
}

TEST(PermissionPrompts, TheMicrophoneAnswerComesBackOnTheMainThreadTask) {
    AppHarness h;
    h.permissions.answerMicrophoneLater = true;
    h.permissions.microphoneRequestGrants = false;
    // Empty until the task has resumed, which keeps "no answer yet" apart from an answer of false.
    std::optional<bool> answer;
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // named variable that outlives the task.
    auto ask = [&]() -> runtime::Task<> { answer = co_await h.app().requestMicrophoneAccess(); };
    runtime::spawn(h.loop, ask());
    h.loop.runUntilIdle();
    EXPECT_FALSE(answer);
    h.permissions.answerMicrophone();
    EXPECT_FALSE(answer);  // resumes through the main executor, not inside the answer
    h.loop.runUntilIdle();
    EXPECT_EQ(answer, false);
}

TEST(SetupSteps, TheFirstFourStepsAskForTheirPermissionAndMoveOn) {
    AppHarness h;
    h.permissions.answerMicrophoneLater = true;
    // Spawned instead of run to its end, because the microphone step stays suspended until the
    // test gives the answer.
    auto press = [&] { runtime::spawn(h.loop, h.app().runSetupStep()); };

    press();
    h.loop.runUntilIdle();
    // The first press moves on without asking for anything.
    EXPECT_EQ(h.app().setupStep.get(), 1);
    EXPECT_TRUE(h.permissions.events.empty());

    press();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.permissions.events, std::vector<std::string>{"microphone request"});
    EXPECT_EQ(h.app().setupStep.get(), 1);  // waits for the answer
    h.permissions.microphoneRequestGrants = false;
    h.permissions.answerMicrophone();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.app().setupStep.get(), 2);  // also when access was denied

    press();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.permissions.events.back(), "accessibility prompt");
    EXPECT_EQ(h.app().setupStep.get(), 3);

    press();
    h.loop.runUntilIdle();
    // The request, then the dictation key applied again (its tap checks the access first).
    ASSERT_GE(h.permissions.events.size(), 2u);
    // Only the last two events are compared, as the log still holds those of the earlier steps.
    EXPECT_EQ(std::vector<std::string>(h.permissions.events.end() - 2, h.permissions.events.end()),
              (std::vector<std::string>{"listen request", "listen?"}));
    EXPECT_EQ(h.app().setupStep.get(), 4);
    // During setup the system's own prompts have to do; no settings pane is opened on top of them.
    EXPECT_TRUE(h.urlOpener.opened.empty());
}
