// The row area's morph on the virtual clock: fade out, size spring after 0.12 s, swap at 0.14 s,
// fade in; stale swaps, the quick return, collapse (the last row stays until the capsule is gone)
// and expansion, re-fitting, Reduce Motion.

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "runtime/TestLoop.hpp"
#include "ui/CapsuleMorph.hpp"

namespace lark::ui {
namespace {

using Case = CapsuleMode::Case;
using runtime::seconds;

// No two rows share a size, so a size alone tells which row the morph has fitted.
const QSizeF listeningSize(200, 44), polishingSize(150, 44), insertedSize(120, 44),
    hintSize(260, 44), copySize(320, 60);

// A morph with its loop and placement, expanded and showing the listening row unless told
// otherwise. The rows are measured before expandedChanged, because an expansion without a
// measurement changes nothing. Hint and pending copy stay unmeasured, so a test that needs their
// size must report it first.
struct Fixture {
    explicit Fixture(bool expanded = true) {
        placement.setExpanded(expanded, Motion::none());
        morph.measuredSizeChanged(Case::listening, listeningSize);
        morph.measuredSizeChanged(Case::polishing, polishingSize);
        morph.measuredSizeChanged(Case::inserted, insertedSize);
        morph.expandedChanged(expanded);
    }
    void after(double s) { loop.advance(seconds(s)); }

    runtime::TestLoop loop;
    OverlayPlacement placement;
    bool reduceMotion = false;
    // Declared last because it uses the members above. The flag is read through the function, so a
    // test can set reduceMotion after construction.
    CapsuleMorph morph{loop, loop, placement, [this] { return reduceMotion; }};
};

TEST(CapsuleMorph, OneMorphFadesOutSpringsSwapsAndFadesIn) {
    Fixture f;
    ASSERT_EQ(f.morph.shownSize(), listeningSize);
    const auto token = f.morph.morphToken();

    // The clock does not move before the next checks: the opacity and size read there are the
    // targets of the motions, not the values on the way.
    f.morph.morph(CapsuleMode::polishing());
    EXPECT_EQ(f.morph.morphToken(), token + 1);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::listening());  // the old row fades with its text
    EXPECT_EQ(f.morph.rowOpacity(), 0);
    EXPECT_EQ(f.morph.rowOpacityMotion(), Motion::easeOut(0.14));
    EXPECT_EQ(f.morph.shownSize(), polishingSize);
    EXPECT_EQ(f.morph.contentSize(), polishingSize);
    EXPECT_EQ(f.morph.sizeMotion(), sizeSpring.delayed(0.12));

    // 0.139 s lies just before the swap at 0.14 s and the next step, to 0.141 s, just after it.
    f.after(0.139);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::listening());
    f.after(0.002);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::polishing());
    EXPECT_EQ(f.morph.rowOpacity(), 1);
    EXPECT_EQ(f.morph.rowOpacityMotion(), Motion::easeIn(0.24));
}

TEST(CapsuleMorph, OnlyTheLastOfQuickChangesIsSwappedIn) {
    Fixture f;
    std::vector<CapsuleMode> shown;
    auto c = f.morph.changed.connect([&] {
        // Notes a mode only when it differs from the last one noted, so the list at the end would
        // also show a row that appeared for a moment between the checks.
        if (shown.empty() || !(shown.back() == f.morph.shownMode())) shown.push_back(f.morph.shownMode());
    });
    f.morph.morph(CapsuleMode::polishing());
    f.after(0.05);
    // This swap is due at 0.05 + 0.14 = 0.19 s, the first at 0.14 s. The clock stands at 0.15 s at
    // the first check and at 0.25 s at the second.
    f.morph.morph(CapsuleMode::inserted());
    f.after(0.1);  // the first swap is due now and stale
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::listening());
    f.after(0.1);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::inserted());
    EXPECT_EQ(f.morph.shownSize(), insertedSize);
    EXPECT_EQ(shown, (std::vector<CapsuleMode>{CapsuleMode::listening(), CapsuleMode::inserted()}));
}

TEST(CapsuleMorph, QuickReturnToTheShownRowCancelsThePendingSwap) {
    Fixture f;
    f.morph.morph(CapsuleMode::polishing());
    const auto token = f.morph.morphToken();
    f.after(0.05);
    f.morph.morph(CapsuleMode::listening());  // back before the swap
    // The return counts as a morph of its own: the new token makes the swap due at 0.14 s stale.
    EXPECT_EQ(f.morph.morphToken(), token + 1);
    EXPECT_EQ(f.morph.rowOpacity(), 1);  // fades back in
    EXPECT_EQ(f.morph.rowOpacityMotion(), Motion::easeIn(0.24));
    EXPECT_EQ(f.morph.shownSize(), listeningSize);
    f.after(0.5);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::listening());  // polishing never came in
    EXPECT_EQ(f.morph.rowOpacity(), 1);

    // Once steady, a change to the shown mode is no morph at all.
    const auto steady = f.morph.morphToken();
    f.morph.morph(CapsuleMode::listening());
    EXPECT_EQ(f.morph.morphToken(), steady);
}

// Equality of modes includes the text, so a new hint gets the full fade and swap although the
// row's case stays the same.
TEST(CapsuleMorph, SameCaseWithAnotherTextMorphs) {
    Fixture f;
    f.morph.measuredSizeChanged(Case::hint, hintSize);
    f.morph.morph(CapsuleMode::hint("one"));
    f.after(0.2);
    ASSERT_EQ(f.morph.shownMode(), CapsuleMode::hint("one"));
    const auto token = f.morph.morphToken();
    f.morph.morph(CapsuleMode::hint("two"));
    EXPECT_EQ(f.morph.morphToken(), token + 1);
    EXPECT_EQ(f.morph.rowOpacity(), 0);
    f.after(0.2);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::hint("two"));
}

TEST(CapsuleMorph, WhileCollapsedTheRowStaysAndTheExpansionAdoptsTheMode) {
    Fixture f(false);
    const QSizeF before = f.morph.shownSize();
    const auto token = f.morph.morphToken();
    f.morph.morph(CapsuleMode::inserted());
    f.after(0.2);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::listening());
    EXPECT_EQ(f.morph.rowOpacity(), 1);
    EXPECT_EQ(f.morph.morphToken(), token);
    EXPECT_EQ(f.morph.shownSize(), before);

    const Motion expand = overlaySpring;
    // The placement is told first, as in the fixture. The size is then expected to move with this
    // very motion instead of the delayed size spring of a morph.
    f.placement.setExpanded(true, expand);
    f.morph.expandedChanged(true);  // the row and its size at once, with the expansion
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::inserted());
    EXPECT_EQ(f.morph.shownSize(), insertedSize);
    EXPECT_EQ(f.morph.sizeMotion(), expand);
}

TEST(CapsuleMorph, ExpansionBeforeTheFirstMeasurementChangesNothing) {
    runtime::TestLoop loop;
    OverlayPlacement placement;
    // Built by hand because the fixture measures rows. The initial mode is inserted, yet the
    // listening row and the 220 by 44 size stay, as no row has been measured.
    CapsuleMorph morph(loop, loop, placement, [] { return false; }, CapsuleMode::inserted());
    placement.setExpanded(true, overlaySpring);
    morph.expandedChanged(true);
    EXPECT_EQ(morph.shownMode(), CapsuleMode::listening());
    EXPECT_EQ(morph.shownSize(), QSizeF(220, 44));
}

TEST(CapsuleMorph, UnmeasuredRowKeepsTheSizeUntilItsMeasurementArrives) {
    Fixture f;
    f.morph.morph(CapsuleMode::pendingCopy("text"));  // not measured yet
    EXPECT_EQ(f.morph.shownSize(), listeningSize);
    f.after(0.2);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::pendingCopy("text"));
    // The swap is over by now, so the size spring runs without the 0.12 s delay of a morph.
    f.morph.measuredSizeChanged(Case::pendingCopy, copySize);
    EXPECT_EQ(f.morph.shownSize(), copySize);
    EXPECT_EQ(f.morph.sizeMotion(), sizeSpring);
}

TEST(CapsuleMorph, RefitsOnlyTheCurrentRowAndOnlyBeyondHalfAPoint) {
    Fixture f;
    struct Refit {
        CapsuleMode::Case row;
        QSizeF size;
        QSizeF expected;
    };
    // The cases build on each other: each starts from the size the one before left. The first
    // leaves 200 by 44, so the second is 0.6 away and passes the half point; the last two must
    // leave 200.6 by 62 alone.
    const Refit cases[] = {
        {Case::listening, {200.5, 44}, listeningSize},      // 0.5 point: no re-fit
        {Case::listening, {200.6, 44.2}, {200.6, 44.2}},    // beyond: re-fit
        {Case::listening, {200.6, 62}, {200.6, 62}},        // the live text grows a line
        {Case::polishing, {400, 44}, {200.6, 62}},          // not the current mode
        {Case::listening, {1, 44}, {200.6, 62}},            // no real size
    };
    for (const Refit& c : cases) {
        f.morph.measuredSizeChanged(c.row, c.size);
        EXPECT_EQ(f.morph.shownSize(), c.expected);
    }
}

TEST(CapsuleMorph, HintRefitsOnlyOnceItsRowIsShown) {
    Fixture f;
    f.morph.measuredSizeChanged(Case::hint, hintSize);
    f.morph.morph(CapsuleMode::hint("h"));
    f.morph.measuredSizeChanged(Case::hint, {300, 44});  // mid-morph: the size spring runs on
    EXPECT_EQ(f.morph.shownSize(), hintSize);
    f.after(0.2);
    f.morph.measuredSizeChanged(Case::hint, {310, 44});
    EXPECT_EQ(f.morph.shownSize(), QSizeF(310, 44));
}

TEST(CapsuleMorph, CollapseDropsThePendingSwap) {
    Fixture f;
    f.morph.morph(CapsuleMode::polishing());
    const auto token = f.morph.morphToken();
    f.after(0.05);
    f.placement.setExpanded(false, overlaySpring);
    // The collapse takes a new token, so the polishing swap due at 0.14 s is stale, and the fading
    // listening row is put back at full opacity without a motion.
    f.morph.expandedChanged(false);
    EXPECT_EQ(f.morph.morphToken(), token + 1);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::listening());
    EXPECT_EQ(f.morph.rowOpacity(), 1);
    EXPECT_EQ(f.morph.rowOpacityMotion(), Motion::none());
    EXPECT_EQ(f.morph.shownSize(), polishingSize);  // the next show starts from the last size
    f.after(0.5);
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::listening());
}

// The end of "Inserted" changes the mode back to listening and hides the capsule, in either order
// and with or without a moment between: every state from there until the capsule is gone draws
// the inserted row, fully.
TEST(CapsuleMorph, TheFadeOutDrawsTheLastRowUntilTheCapsuleIsGone) {
    struct Case {
        const char* name;
        bool collapseFirst;
        // Seconds between the two steps; 0.13 stays just short of the swap at 0.14 s, when the
        // listening row would come in.
        double between;
    };
    const Case cases[] = {{"mode, then collapse", false, 0},
                          {"mode, a frame, then collapse", false, 0.016},
                          {"mode, most of the fade, then collapse", false, 0.13},
                          {"collapse, then mode", true, 0},
                          {"collapse, a frame, then mode", true, 0.016}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.morph.morph(CapsuleMode::inserted());
        f.after(0.5);
        ASSERT_EQ(f.morph.shownMode(), CapsuleMode::inserted());
        bool collapsed = false;
        std::vector<std::pair<CapsuleMode, double>> drawn;  // after the collapse
        // Changes before the collapse are left out, as a mode that ends first does start to fade
        // the row.
        auto record = f.morph.changed.connect([&] {
            if (collapsed) drawn.emplace_back(f.morph.shownMode(), f.morph.rowOpacity());
        });
        // std::function gives both steps one type, which the conditional expression below needs;
        // two lambdas would have different types. The flag is set first so that changes signalled
        // during the collapse itself are recorded.
        const std::function<void()> collapse = [&] {
            collapsed = true;
            f.placement.setExpanded(false, overlaySpring);
            f.morph.expandedChanged(false);
        };
        const std::function<void()> modeEnds = [&] { f.morph.morph(CapsuleMode::listening()); };
        (c.collapseFirst ? collapse : modeEnds)();
        f.after(c.between);
        (c.collapseFirst ? modeEnds : collapse)();
        f.after(0.62);  // the collapse, until the panel is ordered out
        // Without a recorded change the loop below would check nothing and pass.
        ASSERT_FALSE(drawn.empty());
        for (const auto& [mode, opacity] : drawn) {
            EXPECT_EQ(mode, CapsuleMode::inserted());
            EXPECT_EQ(opacity, 1);
        }
        EXPECT_EQ(f.morph.shownMode(), CapsuleMode::inserted());
        EXPECT_EQ(f.morph.rowOpacity(), 1);

        // The next show starts with the mode current then, at once.
        f.placement.setExpanded(true, overlaySpring);
        // The mode went back to listening around the collapse but was not drawn; the expansion
        // adopts it without a fade.
        f.morph.expandedChanged(true);
        EXPECT_EQ(f.morph.shownMode(), CapsuleMode::listening());
        EXPECT_EQ(f.morph.rowOpacity(), 1);
    }
}

TEST(CapsuleMorph, ReduceMotionChangesEverythingInOneEaseOut) {
    Fixture f;
    f.reduceMotion = true;
    f.morph.morph(CapsuleMode::polishing());
    // No time has passed: with Reduce Motion there is no fade out and no swap to wait for.
    EXPECT_EQ(f.morph.shownMode(), CapsuleMode::polishing());
    EXPECT_EQ(f.morph.rowOpacity(), 1);
    EXPECT_EQ(f.morph.rowOpacityMotion(), reducedMotion);
    EXPECT_EQ(f.morph.shownSize(), polishingSize);
    EXPECT_EQ(f.morph.sizeMotion(), reducedMotion);

    // A later re-fit, here from 150 to 180 wide, uses the reduced motion too, not the size spring.
    f.morph.measuredSizeChanged(Case::polishing, {180, 44});
    EXPECT_EQ(f.morph.sizeMotion(), reducedMotion);

    f.morph.fadeIslandContent(true);
    EXPECT_TRUE(f.morph.contentVisible());
    EXPECT_EQ(f.morph.contentVisibleMotion(), reducedMotion);
}

TEST(CapsuleMorph, IslandContentFadesInLateAndOutQuickly) {
    Fixture f;
    f.morph.fadeIslandContent(true);
    EXPECT_TRUE(f.morph.contentVisible());
    EXPECT_EQ(f.morph.contentVisibleMotion(), Motion::spring(0.38, 0.9).delayed(0.05));
    // Coming in, the content starts 0.05 s late; going out has no delay.
    f.morph.fadeIslandContent(false);
    EXPECT_FALSE(f.morph.contentVisible());
    EXPECT_EQ(f.morph.contentVisibleMotion(), Motion::easeIn(0.1));
}

}  // namespace
}  // namespace lark::ui
