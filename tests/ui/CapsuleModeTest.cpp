// What the capsule shows for the application model's state: the mode's precedence, the status
// text, the polishing label and the live line limit.

#include <gtest/gtest.h>

#include "tests/support/AppHarness.hpp"
#include "ui/CapsuleMode.hpp"

namespace lark::ui {
namespace {

using Anchor = OverlayPlacement::Anchor;

// What one case sets on the model. The defaults mean an idle model with nothing to show, so a case
// names just the fields that matter; designated initializers must follow the order declared here.
struct State {
    CapturePhase phase = CapturePhase::idle();
    std::optional<std::string> hint;
    std::optional<std::string> pendingCopy;
    bool inserted = false;
    bool smoothing = false;
    bool preparing = false;
};

// Writes every field of the state, also those left at their default, so that a model reused from
// case to case keeps nothing of the case before.
void apply(AppModel& app, const State& s) {
    app.phase = s.phase;
    app.overlayHint = s.hint;
    app.pendingCopyText = s.pendingCopy;
    app.dictationInserted = s.inserted;
    app.isSmoothing = s.smoothing;
    app.isPreparingSpeech = s.preparing;
}

TEST(CapsuleMode, FirstMatchWins) {
    test::AppHarness h;
    struct Case {
        const char* name;
        State state;
        CapsuleMode expected;
    };
    const auto working = CapturePhase::working("Transcribing…");
    // While idle the order is hint, copy offer, confirmation, smoothing, and listening when none
    // is set. Recording holds a hint back and hands-free a copy offer, and working shows polishing
    // even with a hint and a confirmation waiting.
    const Case cases[] = {
        {"nothing to show: listening", {}, CapsuleMode::listening()},
        {"a hint while idle", {.hint = "Nothing heard"}, CapsuleMode::hint("Nothing heard")},
        {"the hint wins over the copy offer", {.hint = "h", .pendingCopy = "text"}, CapsuleMode::hint("h")},
        {"the copy offer", {.pendingCopy = "text"}, CapsuleMode::pendingCopy("text")},
        {"the copy offer wins over the confirmation", {.pendingCopy = "t", .inserted = true},
         CapsuleMode::pendingCopy("t")},
        {"the confirmation", {.inserted = true}, CapsuleMode::inserted()},
        {"the confirmation wins over smoothing", {.inserted = true, .smoothing = true},
         CapsuleMode::inserted()},
        {"smoothing while idle", {.smoothing = true}, CapsuleMode::polishing()},
        {"working with a text", {.phase = working}, CapsuleMode::polishing()},
        {"working with an empty text", {.phase = CapturePhase::working("")}, CapsuleMode::polishing()},
        {"a hint while recording waits", {.phase = CapturePhase::recording(), .hint = "h"},
         CapsuleMode::listening()},
        {"a copy offer while hands-free waits",
         {.phase = CapturePhase::handsFree(), .pendingCopy = "t"}, CapsuleMode::listening()},
        {"a hint while working waits", {.phase = working, .hint = "h", .inserted = true},
         CapsuleMode::polishing()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apply(h.app(), c.state);
        EXPECT_EQ(capsuleMode(h.app()), c.expected);
    }
}

TEST(CapsuleMode, ModesCompareByCaseAndText) {
    EXPECT_EQ(CapsuleMode::hint("a"), CapsuleMode::hint("a"));
    EXPECT_NE(CapsuleMode::hint("a"), CapsuleMode::hint("b"));
    // The same text in another case is another mode, so comparing the text alone would not do.
    EXPECT_NE(CapsuleMode::hint("a"), CapsuleMode::pendingCopy("a"));
    EXPECT_EQ(CapsuleMode(), CapsuleMode::listening());
}

TEST(CapsuleMode, StatusTextAndPolishingLabel) {
    test::AppHarness h;
    struct Case {
        State state;
        const char* status;
        const char* label;
    };
    // Both functions are checked in every state: the status stays at Listening while working, and
    // the label falls back to Polishing… when there is no working text. Preparing a model replaces
    // Hands-free in the status.
    const Case cases[] = {
        {{.phase = CapturePhase::recording()}, "Listening", "Polishing…"},
        {{.phase = CapturePhase::handsFree()}, "Hands-free", "Polishing…"},
        {{.phase = CapturePhase::handsFree(), .preparing = true}, "Preparing model…", "Polishing…"},
        {{.phase = CapturePhase::working("Transcribing…")}, "Listening", "Transcribing…"},
        {{.phase = CapturePhase::working("")}, "Listening", "Polishing…"},
        {{.smoothing = true}, "Listening", "Polishing…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        apply(h.app(), c.state);
        EXPECT_EQ(statusText(h.app()).toStdString(), c.status);
        EXPECT_EQ(polishingLabel(h.app()).toStdString(), c.label);
    }
}

TEST(CapsuleMode, LiveLineLimit) {
    EXPECT_EQ(liveLineLimit(Anchor::bottom(), 640), 31);
    EXPECT_EQ(liveLineLimit(Anchor::bottom(), 100), 2);
    EXPECT_EQ(liveLineLimit(Anchor::bottom(), 0), 2);
    // (120 - 104) / 18 is below 1, so the minimum of 2 lines applies.
    EXPECT_EQ(liveLineLimit(Anchor::notch(180, 32), 120), 2);
    EXPECT_EQ(liveLineLimit(Anchor::notch(180, 32), 687.4), 32);  // (687.4 - 104) / 18
}

}  // namespace
}  // namespace lark::ui
