/*
 * Checks the application model's observable fields on a test harness: the values they start with,
 * which writes notify an observer, and what becomes of tasks that are stored in the model or
 * started by it. A small counter observes one field, and the tests compare its count after a
 * series of writes. Posted work waits for the harness's loop, so a test decides whether a task has
 * had its chance to run before it looks at the result.
 */
#include <gtest/gtest.h>

#include "tests/support/AppHarness.hpp"

using namespace lark;
using lark::test::AppHarness;
using Case = CapturePhase::Case;

namespace {

// Counts the notifications of one observable.
template <class T>
struct Notifications {
    // The callback holds this object's address, so a counter must stay where it was built while it
    // is connected. The connection is declared after the count, so the count is already 0 when
    // observing begins and outlives the connection at the end.
    explicit Notifications(runtime::Observable<T>& o) : connection(o.observe([this](const T&) { ++count; })) {}
    int count = 0;
    runtime::Connection connection;
};

// Still pending when runUntilIdle() returns, so a test that spawns it has to cancel it. The
// coroutine keeps a reference to the clock, which must outlive it.
runtime::Task<> forever(runtime::Clock& clock) { co_await clock.sleep(std::chrono::hours(1)); }

}  // namespace

TEST(AppModelState, ANewModelStartsIdleNeedingSetupWithOneConflictCheckDone) {
    AppHarness h;
    auto& app = h.app();
    EXPECT_EQ(app.phase.get(), CapturePhase::idle());
    EXPECT_EQ(app.level.get(), 0.0f);
    EXPECT_EQ(app.setupStep.get(), 0);
    EXPECT_TRUE(app.needsSetup.get());
    EXPECT_FALSE(app.hotkeyReady.get());
    EXPECT_FALSE(app.meetingActive.get());
    EXPECT_TRUE(app.statusMessage.get().empty());
    EXPECT_TRUE(app.meetingStatus.get().empty());
    EXPECT_FALSE(app.overlayHint.get());
    EXPECT_FALSE(app.pendingCopyText.get());
    EXPECT_FALSE(app.settingsTabRequest.get());
    EXPECT_FALSE(app.opener.get());
    EXPECT_FALSE(app.settingsOpener.get());
    EXPECT_FALSE(app.didBootstrap.get());
    EXPECT_FALSE(app.permissionWatch.get());
    EXPECT_FALSE(app.hintTask.get());
    EXPECT_FALSE(app.dictationTask.get());
    EXPECT_FALSE(app.meetingStartedAt.get());
    EXPECT_TRUE(app.meetingChunks.get().empty());
    EXPECT_FALSE(app.meetingNotes.get());
    EXPECT_EQ(app.dictationSession.get(), DictationSession{});
    // Starts at 1, unlike the other revisions below: the conflict check made along with the model
    // has already counted once.
    EXPECT_EQ(app.shortcutRevision.get(), 1);
    EXPECT_TRUE(app.shortcutConflicts.get().empty());
    EXPECT_EQ(app.permissionRevision.get(), 0);
    EXPECT_EQ(app.dictationEpoch.get(), 0);
    EXPECT_EQ(app.transcribedUntil.get(), 0);
    // Creating the model starts nothing: no window, no policy change, nothing pending.
    EXPECT_TRUE(h.workspace.events.empty());
    EXPECT_EQ(h.loop.pendingTimers(), 0u);
}

TEST(AppModelState, PhasesAreEqualOnlyInTheSameCaseAndWorkingText) {
    const CapturePhase phases[] = {CapturePhase::idle(), CapturePhase::recording(),
                                   CapturePhase::handsFree(), CapturePhase::working("Polishing…"),
                                   CapturePhase::working("Transcribing…")};
    // Compares the five phases in both orders, 25 comparisons of which the 5 on the diagonal are
    // equal. The last two phases share a case and differ in text, so comparing the case alone
    // would fail here.
    for (std::size_t i = 0; i < std::size(phases); ++i) {
        for (std::size_t j = 0; j < std::size(phases); ++j) {
            EXPECT_EQ(phases[i] == phases[j], i == j) << i << " vs " << j;
        }
    }
    // The diagonal above compares an object with itself; these are two separately built values.
    EXPECT_EQ(CapturePhase::working("Polishing…"), CapturePhase::working("Polishing…"));
    EXPECT_TRUE(CapturePhase::working("x").is(Case::working));
    EXPECT_EQ(CapturePhase::working("x").statusText(), "x");
}

TEST(AppModelState, AnEqualValueNotifiesNobodyAndADifferentOneNotifies) {
    AppHarness h;
    auto& app = h.app();
    Notifications phase(app.phase);
    app.phase = CapturePhase::working("Polishing…");
    app.phase = CapturePhase::working("Polishing…");
    EXPECT_EQ(phase.count, 1);
    app.phase = CapturePhase::working("Transcribing…");
    EXPECT_EQ(phase.count, 2);

    Notifications level(app.level);
    // The level is already 0, so this write is silent. Of the four writes, 0.25 and the final 0.5
    // change the value, which gives the count of 2.
    app.level = 0.0f;
    app.level = 0.25f;
    app.level = 0.25f;
    app.level = 0.5f;
    EXPECT_EQ(level.count, 2);

    Notifications revision(app.permissionRevision);
    app.permissionRevision.mutate([](std::int64_t& n) { n += 0; });  // in place: always notifies
    EXPECT_EQ(revision.count, 1);
}

TEST(AppModelState, TaskFieldsCompareByIdentityAndStoringOneNeverCancelsTheOld) {
    AppHarness h;
    auto& app = h.app();
    Notifications finish(app.finishTask);
    auto first = runtime::spawn(h.loop, forever(h.loop));
    app.finishTask = first;
    app.finishTask = first;
    EXPECT_EQ(finish.count, 1);

    auto second = runtime::spawn(h.loop, forever(h.loop));
    app.finishTask = second;
    EXPECT_EQ(finish.count, 2);
    // Gives the replaced task a chance to run, so that a cancellation caused by the second store
    // would show up in the checks below.
    h.loop.runUntilIdle();
    EXPECT_FALSE(first.isCancelled());
    EXPECT_FALSE(first.isDone());

    // Replacing a task in the field does not end it, so the test cancels both handles and lets
    // them finish while the loop they sleep on still exists.
    first.cancel();
    second.cancel();
    h.loop.runUntilIdle();
}

TEST(AppModelState, EveryHandOverOfTheOpenersNotifies) {
    AppHarness h;
    Notifications opener(h.app().opener);
    Notifications settings(h.app().settingsOpener);
    // Handing over twice notifies twice, so whatever observes the openers must cope with being
    // told again.
    h.handOverOpeners();
    h.handOverOpeners();
    EXPECT_EQ(opener.count, 2);
    EXPECT_EQ(settings.count, 2);
    ASSERT_TRUE(h.app().opener.get());
    h.app().opener.get().call("files");
    EXPECT_EQ(h.opened, std::vector<std::string>{"files"});
}

// A task the model started, whose first step had not run when the model went (the application
// quitting right after the models page asked for the download sizes), never begins.
TEST(AppModelState, ATaskStartedJustBeforeTheModelGoesNeverBegins) {
    bool began = false;
    {
        AppHarness h;
        // The flag is a parameter, not a capture: a coroutine lambda's captures live in the
        // closure, which is destroyed at the end of this block before the harness is. The
        // reference parameter is kept in the coroutine's frame and points to a variable outside
        // the block.
        auto body = [](bool& flag) -> runtime::Task<> {
            flag = true;
            co_return;
        };
        // The loop is deliberately not run here, so the first step is still waiting when the block
        // ends.
        h.app().start(body(began));
    }  // the model goes first, then the loop runs what was posted
    EXPECT_FALSE(began);
}
