// The microphone failing by itself during a recording (the sound server gone, the microphone
// unplugged): the dictation ends with what was recorded, and the user is told.

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/AppHarness.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::seconds;
using Case = CapturePhase::Case;

namespace {

// The sample count is the length times 16000, cut to a whole number, so tone(1.0) gives 16000
// samples of a sine that stays within ±0.3.
std::vector<float> tone(double secondsLong) {
    std::vector<float> s(static_cast<std::size_t>(secondsLong * 16000));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.1f);
    return s;
}

// Compared in full with both the status message and the overlay hint, which is why the fixture
// fixes an English locale.
constexpr const char* failedText =
    "The microphone stopped working. What was recorded until then is kept.";

struct MicrophoneFailure : ::testing::Test {
    // Declared before the harness: members are built in order of declaration, so the app starts up
    // under this locale and is destroyed before the locale object is.
    test::ScopedLocale english{"en_US.UTF-8"};
    AppHarness h{[](AppHarness& self) {
        AppHarness::installRequiredModels();
        AppHarness::writeSettings({{"setupCompleted", true}, {"polishEnabled", false}});
        self.permissions.microphone = platform::MicrophoneAuthorization::authorized;
    }};
    AppModel& app = h.app();
    std::shared_ptr<fake::FakeElement> field;

    MicrophoneFailure() {
        h.desktop.accessibility.useClock(h.loop);
        field = h.desktop.addApplicationWithField(7, "Notes");
    }
    // Steps the virtual clock by 0.1 s, at most 1200 times. A phase that is stuck therefore ends
    // the loop after 120 virtual seconds and fails the checks that follow, instead of hanging the
    // test.
    void untilIdle() {
        for (int i = 0; i < 1200 && !app.phase.get().is(Case::idle); ++i) h.loop.advance(seconds(0.1));
        h.loop.runUntilIdle();
    }
};

}  // namespace

TEST_F(MicrophoneFailure, AHeldDictationEndsWithWhatWasRecordedAndTheHint) {
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    // Queued before any sound is fed, so that the live pass finds an answer. The final pass needs
    // a second one, queued below.
    h.speechComponent.reply("en", {{"the first half"}});
    h.microphone.feed(tone(1.0));
    h.loop.advance(seconds(0.2));
    EXPECT_EQ(field->textUtf8(), "the first half");  // typed live
    h.speechComponent.reply("en", {{"the first half"}});  // for the final pass

    h.microphone.fail("The sound device went away.");  // the key is still held
    h.loop.runUntilIdle();
    EXPECT_EQ(app.statusMessage.get(), failedText);
    EXPECT_EQ(app.overlayHint.get(), std::optional<std::string>(failedText));
    EXPECT_FALSE(app.phase.get().is(Case::recording));
    untilIdle();

    EXPECT_EQ(field->textUtf8(), "the first half");
    ASSERT_EQ(app.history.entries().get().size(), 1u);
    EXPECT_EQ(app.history.entries().get()[0].raw, "the first half");
    // By now the phase is idle and the entry is stored, so a release that was still acted on would
    // show up as a second entry.
    app.dictationKeyReleased(3.0);  // the release that follows changes nothing
    h.loop.runUntilIdle();
    EXPECT_TRUE(app.phase.get().is(Case::idle));
    EXPECT_EQ(app.history.entries().get().size(), 1u);
}

TEST_F(MicrophoneFailure, AFailureWhileIdleOrAfterTheRecordingChangesNothing) {
    h.microphone.fail("late");
    h.loop.runUntilIdle();
    EXPECT_TRUE(app.phase.get().is(Case::idle));
    EXPECT_FALSE(app.overlayHint.get().has_value());
    EXPECT_EQ(app.statusMessage.get(), "");
}
