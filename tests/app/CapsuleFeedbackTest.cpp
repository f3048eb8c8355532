/*
 * Checks what the capsule shows around a dictation's result: a timed hint, the confirmation that
 * text was inserted, and the offer to copy it. The three share one overlay, so the tests look at
 * the model's own values and also at whether the overlay still shows, which it must do while one
 * of them is left. Calls go straight to the model without a recording, and the phase is set by
 * hand where its return to idle matters. Time is virtual: a timer fires only when a test advances
 * the loop.
 */
#include <gtest/gtest.h>

#include "tests/support/AppHarness.hpp"

using namespace lark;
using lark::test::AppHarness;

namespace {

using runtime::seconds;

struct CapsuleFeedback : ::testing::Test {
    AppHarness h;
    AppModel& app = h.app();
    std::vector<std::string>& overlay = h.overlay.events;

    void advanceMs(int ms) { h.loop.advance(std::chrono::milliseconds(ms)); }
};

}  // namespace

TEST_F(CapsuleFeedback, HintsLastTheirDurationAndTheLastOneWins) {
    // Stopping 1 ms short of the duration and then stepping the last 1 ms pins the expiry to the
    // exact moment.
    for (const int ms : {AppModel::shortHint, AppModel::longHint}) {
        app.showHint("one", ms);
        EXPECT_TRUE(h.overlay.showing);
        advanceMs(ms - 1);
        EXPECT_EQ(app.overlayHint.get(), "one");
        advanceMs(1);
        EXPECT_FALSE(app.overlayHint.get());
        EXPECT_FALSE(h.overlay.showing);
    }

    // A second hint keeps its full duration; the first one's timer does nothing.
    app.showHint("first", 1500);
    advanceMs(1000);
    // At 1000 ms the second hint replaces the first. The first timer falls due at 1500, the check
    // comes at 2000, and the second hint ends at 2500.
    app.showHint("second", 1500);
    advanceMs(1000);
    EXPECT_EQ(app.overlayHint.get(), "second");
    EXPECT_TRUE(h.overlay.showing);
    advanceMs(500);
    EXPECT_FALSE(app.overlayHint.get());
    EXPECT_FALSE(h.overlay.showing);
}

// The hint's 3200 ms run out while the phase is still working, so it is the return to idle that
// clears it and hides the overlay. The confirmation must then bring the overlay back by itself.
TEST_F(CapsuleFeedback, TheConfirmationShowsAfterAnExpiredHintWentAtIdle) {
    // The delivery's order: the phase returns to idle, then the result is confirmed.
    app.phase = CapturePhase::working("Transcribing…");
    app.showHint("slow", 3200);
    advanceMs(5000);
    app.phase = CapturePhase::idle();
    EXPECT_FALSE(app.overlayHint.get());
    EXPECT_FALSE(h.overlay.showing);
    app.showInserted();
    EXPECT_TRUE(app.dictationInserted.get());
    EXPECT_TRUE(h.overlay.showing);
    h.loop.advance(AppModel::insertedDuration);
    EXPECT_FALSE(h.overlay.showing);
}

TEST_F(CapsuleFeedback, AHintWhileWorkingOutlivesItsTimeAndGoesAtIdle) {
    app.phase = CapturePhase::working("Transcribing…");
    app.showHint("slow", 3200);
    advanceMs(5000);
    EXPECT_EQ(app.overlayHint.get(), "slow");  // stays while the dictation works

    // The result arrives: the confirmation is set, then the phase returns to idle.
    app.showInserted();
    // The reverse order to the test above: going idle drops the expired hint but must not hide the
    // overlay, because the confirmation now needs it.
    app.phase = CapturePhase::idle();
    EXPECT_FALSE(app.overlayHint.get());  // stale: cleared at once
    EXPECT_TRUE(app.dictationInserted.get());
    EXPECT_TRUE(h.overlay.showing);  // the confirmation still shows
    h.loop.advance(AppModel::insertedDuration);
    EXPECT_FALSE(app.dictationInserted.get());
    EXPECT_FALSE(h.overlay.showing);
}

TEST_F(CapsuleFeedback, AHintWhoseTimeHasNotPassedSurvivesTheReturnToIdle) {
    app.phase = CapturePhase::working("Transcribing…");
    app.showHint("fallback", 3200);
    advanceMs(1000);
    app.phase = CapturePhase::idle();
    EXPECT_EQ(app.overlayHint.get(), "fallback");
    // 1000 + 2200 makes 3200 ms: the return to idle does not restart the hint's time.
    advanceMs(2200);
    EXPECT_FALSE(app.overlayHint.get());
    EXPECT_FALSE(h.overlay.showing);
}

TEST_F(CapsuleFeedback, TheConfirmationDoesNotHideTheCapsuleWhileAHintShows) {
    app.phase = CapturePhase::working("Polishing…");
    app.showHint("fallback", 3200);
    app.showInserted();
    app.phase = CapturePhase::idle();
    h.loop.advance(AppModel::insertedDuration);
    EXPECT_FALSE(app.dictationInserted.get());
    EXPECT_TRUE(h.overlay.showing);
    EXPECT_EQ(app.overlayHint.get(), "fallback");
    // The confirmation's time has already run off the hint's 3200 ms, so this step goes past its
    // end.
    advanceMs(3200);
    EXPECT_FALSE(h.overlay.showing);
}

TEST_F(CapsuleFeedback, EscapeDuringTheConfirmationChangesNothing) {
    h.overlay.show();
    app.showInserted();
    // No offer is open here, so the dismissal has nothing to end and must leave the overlay to the
    // confirmation's own timer.
    app.dismissPendingCopy();
    EXPECT_TRUE(app.dictationInserted.get());
    EXPECT_TRUE(h.overlay.showing);
    h.loop.advance(AppModel::insertedDuration);
    EXPECT_FALSE(h.overlay.showing);
}

TEST_F(CapsuleFeedback, CopyPutsPlainTextOnThePasteboardOnceAndEndsAfterTheConfirmation) {
    // An image and HTML lie on the pasteboard first, so the later check shows that the copy
    // replaces the earlier types instead of adding text to them.
    h.desktop.pasteboard.setContents({{"image/png", "png"}, {"text/html", "<b>x</b>"}});
    app.showInserted();
    app.offerCopy("the result");
    EXPECT_FALSE(app.dictationInserted.get());
    EXPECT_EQ(overlay, (std::vector<std::string>{"untrack", "show", "track"}));

    app.copyPendingText();
    EXPECT_TRUE(app.pendingCopyConfirmed.get());
    EXPECT_EQ(h.desktop.pasteboard.items,
              (platform::PasteboardContents{{"text/plain", "the result"}}));
    const auto changes = h.desktop.pasteboard.changes;
    // The second Copy comes halfway through. The offer still ends after the other half, so that
    // call does not restart the timer either.
    h.loop.advance(AppModel::copiedDuration / 2);
    app.copyPendingText();  // a second Copy does nothing
    EXPECT_EQ(h.desktop.pasteboard.changes, changes);

    h.loop.advance(AppModel::copiedDuration / 2);
    EXPECT_FALSE(app.pendingCopyText.get());
    EXPECT_FALSE(app.pendingCopyConfirmed.get());
    EXPECT_FALSE(h.overlay.showing);
    EXPECT_EQ(overlay.back(), "hide");
}

TEST_F(CapsuleFeedback, ACopyTheDesktopRefusesSaysSoInsteadOfCopied) {
    h.desktop.pasteboard.setString("earlier");
    h.desktop.pasteboard.refusesWrites = true;
    app.offerCopy("the result");
    app.copyPendingText();
    EXPECT_FALSE(app.pendingCopyConfirmed.get());
    EXPECT_FALSE(app.pendingCopyText.get());
    EXPECT_EQ(app.overlayHint.get(),
              "Could not copy: this desktop lets only the window in front use the clipboard");
    EXPECT_EQ(h.desktop.pasteboard.string(), "earlier");
    // The offer is gone, yet the overlay stays up for the hint that reports the refusal.
    EXPECT_TRUE(h.overlay.showing);
}

TEST_F(CapsuleFeedback, EscapeOrAClickOutsideEndsTheOfferAndItsTimerStaysHarmless) {
    app.offerCopy("text");
    app.copyPendingText();
    app.dismissPendingCopy();  // before the 0.4 s are up
    EXPECT_FALSE(app.pendingCopyText.get());
    EXPECT_FALSE(h.overlay.showing);

    // A new offer right away is not ended by the old timer.
    app.offerCopy("again");
    h.loop.advance(seconds(5));
    EXPECT_EQ(app.pendingCopyText.get(), "again");  // the offer has no timer of its own
    EXPECT_TRUE(h.overlay.showing);
}

TEST_F(CapsuleFeedback, AHintReplacesTheOfferAndStopsTheClickTracking) {
    app.offerCopy("text");
    overlay.clear();
    app.showHint("hint", 1500);
    EXPECT_FALSE(app.pendingCopyText.get());
    EXPECT_EQ(overlay, (std::vector<std::string>{"untrack", "show"}));
    EXPECT_EQ(app.overlayHint.get(), "hint");
}

TEST_F(CapsuleFeedback, AnOfferReplacesTheHintAndItsTimer) {
    app.showHint("hint", 1500);
    app.offerCopy("text");
    EXPECT_FALSE(app.overlayHint.get());
    // Runs past the 1500 ms at which the replaced hint would have hidden the overlay.
    advanceMs(2000);
    EXPECT_TRUE(h.overlay.showing);
    EXPECT_EQ(app.pendingCopyText.get(), "text");
}
