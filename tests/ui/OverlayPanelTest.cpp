// The capsule's panel on the virtual clock: placing, the reveal after 0.02 s and the order-out
// after the collapse, made safe by the generation; and the copy offer's click tracking with a
// fake pointer monitor.

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QWindow>

#include "tests/ui/CapsuleHarness.hpp"


namespace lark::ui {
namespace {

using runtime::seconds;

// Drives the overlay panel through show, hide and the copy offer on a virtual clock, so delays are
// crossed exactly and without waiting. PanelFixture supplies two screens and a pointer;
// TrackingFixture builds on it and starts with a copy offer, which shows the panel and installs
// the fake pointer monitor. A show or hide that takes effect raises the generation, and a delayed
// reveal or order-out from an older generation does nothing. The click tests report the capsule's
// frame first where a press has to be judged inside or outside.
struct PanelFixture : test::CapsuleHarness {
    // The second screen starts at x = 1280, where the first ends. The pointer at (100, 100)
    // therefore picks the first screen, and tests move it to (1500, 500) to pick the second.
    PanelFixture()
        : CapsuleHarness({{{0, 0, 1280, 800}, {0, 32, 1280, 768}, {}, {}, 0, false},
                          {{1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}, {}, {}, 0, false}}) {
        pointer = {100, 100};
    }
    bool visible() const { return panel->panel() && panel->panel()->isVisible(); }
    bool expanded() { return panel->placement().expanded.get(); }
};

TEST(OverlayPanel, ShowPlacesThePanelAndRevealsTheCapsuleAfterAMoment) {
    PanelFixture f;
    f.panel->show();
    ASSERT_TRUE(f.visible());
    EXPECT_EQ(f.panel->generation(), 1);
    // The width of 680 is centred: (1280 - 680) / 2 = 300. The height is 0.7 * 800 = 560, and a
    // top of 800 - 560 = 240 puts the lower edge on the screen's bottom.
    EXPECT_EQ(f.panel->panel()->geometry(), QRect(300, 240, 680, 560));
    EXPECT_EQ(f.panel->placement().anchor.get(), OverlayPlacement::Anchor::bottom());
    EXPECT_EQ(f.panel->placement().maxHeight.get(), 560);
    EXPECT_EQ(f.panel->level(), WindowLevel::floating);
    EXPECT_FALSE(f.expanded());
    // 0.019 s stays just short of the reveal and the next step ends at 0.021 s, so the pair fixes
    // the delay from both sides.
    f.after(0.019);
    EXPECT_FALSE(f.expanded());
    f.after(0.002);
    EXPECT_TRUE(f.expanded());
    EXPECT_EQ(f.panel->placement().expandMotion, overlaySpring);

    // Shown and expanded: a second show changes nothing, even on another screen.
    f.pointer = {1500, 500};
    f.panel->show();
    EXPECT_EQ(f.panel->generation(), 1);
    EXPECT_EQ(f.panel->panel()->geometry(), QRect(300, 240, 680, 560));
}

TEST(OverlayPanel, TwoShowsWithinTheRevealDelayRevealOnce) {
    PanelFixture f;
    int reveals = 0;
    auto c = f.panel->placement().expanded.observe([&](bool e) { reveals += e ? 1 : 0; });
    f.panel->show();
    f.after(0.01);
    f.pointer = {1500, 500};  // the second show may place it elsewhere
    f.panel->show();
    EXPECT_EQ(f.panel->generation(), 2);
    EXPECT_EQ(f.panel->panel()->geometry().left(), 1280 + 960 - 340);
    // The clock now stands at 0.025 s. The first reveal fell due at 0.02 s but belongs to
    // generation 1; the second is due at 0.01 + 0.02 = 0.03 s, which the next step crosses.
    f.after(0.015);  // the first reveal is due: stale
    EXPECT_FALSE(f.expanded());
    f.after(0.01);
    EXPECT_TRUE(f.expanded());
    f.after(1);
    EXPECT_EQ(reveals, 1);
}

TEST(OverlayPanel, HideOrdersOutAfterTheCollapse) {
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "Reduce Motion" : "springs");
        PanelFixture f;
        A11yPrefs::shared().reduceMotion = reduce;
        f.panel->show();
        f.after(0.1);
        f.panel->hide();
        EXPECT_FALSE(f.expanded());
        EXPECT_EQ(f.panel->placement().expandMotion, reduce ? reducedMotion : overlaySpring);
        const double delay = reduce ? 0.16 : 0.62;
        // The checks fall 0.01 s before and after the order-out: at 0.61 and 0.63 s with springs,
        // at 0.15 and 0.17 s with reduced motion.
        f.after(delay - 0.01);
        EXPECT_TRUE(f.visible());
        f.after(0.02);
        EXPECT_FALSE(f.visible());
    }
}

TEST(OverlayPanel, ShowDuringTheCollapseNeverOrdersOut) {
    PanelFixture f;
    f.panel->show();
    f.after(0.1);
    f.panel->hide();
    f.after(0.3);
    f.panel->show();  // placed anew and expanded again
    EXPECT_EQ(f.panel->generation(), 3);
    bool orderedOut = false;
    // The order-out of generation 2 would fall due 0.62 - 0.3 = 0.32 s after the second show.
    // Looking after each of 100 steps of 0.01 s covers that moment and also catches a window that
    // vanished and came back later.
    for (int i = 0; i < 100; ++i) {
        f.after(0.01);
        orderedOut = orderedOut || !f.visible();
    }
    EXPECT_FALSE(orderedOut);
    EXPECT_TRUE(f.expanded());
}

TEST(OverlayPanel, HideDuringTheRevealDelayCancelsTheReveal) {
    PanelFixture f;
    f.panel->show();
    f.after(0.01);
    f.panel->hide();
    f.after(0.05);
    EXPECT_FALSE(f.expanded());
    // The order-out still runs although the capsule never expanded; otherwise an empty window
    // would stay on the screen.
    f.after(1);
    EXPECT_FALSE(f.visible());
}

TEST(OverlayPanel, NoScreenShowsNothing) {
    PanelFixture f;
    f.screens.clear();
    f.panel->show();
    // A show without a target screen gives up before it takes a generation or makes a window
    // visible.
    EXPECT_EQ(f.panel->generation(), 0);
    EXPECT_FALSE(f.visible());
}

TEST(OverlayPanel, PanelNeverTakesTheFocus) {
    PanelFixture f;
    OverlayPanelWindow& window = f.panel->ensurePanel();
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(window.testAttribute(Qt::WA_ShowWithoutActivating));
    // Input transparency lives on the native window.
    ASSERT_TRUE(window.windowHandle());
    EXPECT_TRUE(window.windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
    window.setIgnoresMouseEvents(false);
    EXPECT_FALSE(window.windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
}

// --- click tracking ------------------------------------------------------------------------------

struct TrackingFixture : PanelFixture {
    TrackingFixture() {
        h.app().offerCopy("offered text");  // shows the panel and starts tracking
    }
    bool offered() { return h.app().pendingCopyText.get().has_value(); }
    // A report of the monitor, handled one main-thread turn later.
    void report(platform::PointerEventType type, QPointF at) {
        // The report carries a type but no position, so the pointer has to be moved before it is
        // sent.
        pointer = at;
        ASSERT_TRUE(pointerEvents.report(type));
        h.loop.runUntilIdle();
    }
    OverlayPanelWindow& window() { return *panel->panel(); }
    // Grown by 6 points on each side this covers x from 494 to 706 and y from 694 to 750; the
    // points in the tests are chosen against those edges.
    const QRectF capsule{500, 700, 200, 44};
};

TEST(OverlayPanel, TrackingBeforeTheFrameReportDismissesNothing) {
    TrackingFixture f;
    EXPECT_EQ(f.pointerEvents.installed, 1);
    f.report(platform::PointerEventType::leftDown, {10, 10});
    EXPECT_TRUE(f.offered());
    // With no frame to compare against, the press cannot count as outside, and the window stays
    // transparent to the mouse.
    EXPECT_TRUE(f.window().ignoresMouseEvents());
}

TEST(OverlayPanel, PointerReportsAgainstTheGrownFrame) {
    using T = platform::PointerEventType;
    struct Case {
        const char* name;
        T type;
        QPointF at;
        bool ignores;
        bool dismissed;
    };
    const Case cases[] = {
        {"motion over the capsule: the panel takes the mouse", T::moved, {600, 720}, false, false},
        {"a press within 6 points outside counts as inside", T::leftDown, {705, 720}, false, false},
        {"motion outside: clicks pass through", T::moved, {707, 720}, true, false},
        {"a left press outside dismisses", T::leftDown, {100, 100}, true, true},
        {"a right press outside dismisses", T::rightDown, {100, 100}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackingFixture f;
        f.panel->updateCapsuleFrame(f.capsule);
        EXPECT_EQ(f.window().capsuleFrame, f.capsule.adjusted(-6, -6, 6, 6));
        f.pointer = c.at;
        ASSERT_TRUE(f.pointerEvents.report(c.type));
        EXPECT_TRUE(f.offered());  // not yet: the report waits for the main thread's next turn
        f.h.loop.runUntilIdle();
        // The window starts out ignoring the mouse, so false means the report switched it. The
        // press at x = 705 lies inside the edge at 706, the motion at 707 outside.
        EXPECT_EQ(f.window().ignoresMouseEvents(), c.ignores);
        EXPECT_EQ(!f.offered(), c.dismissed);
        if (c.dismissed) {
            EXPECT_EQ(f.pointerEvents.installed, 0);  // the offer's end stops the tracking
            EXPECT_FALSE(f.window().tracksCapsule);
        }
    }
}

TEST(OverlayPanel, StartingTwiceInstallsOneMonitorAndStoppingTwiceIsHarmless) {
    TrackingFixture f;
    f.panel->startTrackingClicks();
    // The fixture's offer already started the tracking. The created count tells a kept monitor
    // from a replaced one, which the installed count would hide.
    EXPECT_EQ(f.pointerEvents.created, 1);
    EXPECT_EQ(f.pointerEvents.installed, 1);
    f.panel->stopTrackingClicks();
    f.panel->stopTrackingClicks();
    EXPECT_EQ(f.pointerEvents.installed, 0);
    EXPECT_FALSE(f.window().tracksCapsule);
    EXPECT_TRUE(f.window().ignoresMouseEvents());
    EXPECT_EQ(f.window().capsuleFrame, QRectF());
    // Frame reports while not tracking change nothing.
    f.panel->updateCapsuleFrame(f.capsule);
    EXPECT_EQ(f.window().capsuleFrame, QRectF());
}

TEST(OverlayPanel, HideStopsTracking) {
    TrackingFixture f;
    // No time passes between hide and the checks: tracking ends with the call, not with the later
    // order-out.
    f.panel->hide();
    EXPECT_EQ(f.pointerEvents.installed, 0);
    EXPECT_FALSE(f.window().tracksCapsule);
}

// A press the panel itself caught while it still took the mouse.
void press(QWidget& window, Qt::MouseButton button, QPointF global, QEvent::Type type) {
    const QPointF local = global - QPointF(window.geometry().topLeft());
    QMouseEvent event(type, local, global, button,
                      type == QEvent::MouseButtonPress ? button : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &event);
}

TEST(OverlayPanel, PressCaughtOutsideTheCapsuleDismissesAndIsSentAgain) {
    struct Case {
        const char* name;
        Qt::MouseButton button;
        QPointF at;
        bool dismissed;
        std::vector<std::string> resent;
    };
    // The panel covers x from 300 to 980 and y from 240 to 800, so (400, 500) hits the panel but
    // not the capsule, while (498, 698) lies within the 6 points around it.
    const Case cases[] = {
        {"left outside", Qt::LeftButton, {400, 500}, true, {"click left 400 500"}},
        {"right outside", Qt::RightButton, {400, 500}, true, {"click right 400 500"}},
        {"middle outside", Qt::MiddleButton, {400, 500}, false, {}},
        {"left inside the grown frame", Qt::LeftButton, {498, 698}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackingFixture f;
        f.panel->updateCapsuleFrame(f.capsule);
        f.window().setIgnoresMouseEvents(false);  // the pointer has just left the capsule
        press(f.window(), c.button, c.at, QEvent::MouseButtonPress);
        // The loop has not run since the press, so the dismissal happens within the press event
        // itself, unlike one from a monitor's report.
        EXPECT_EQ(!f.offered(), c.dismissed);
        // After a dismissal the panel must let the mouse through, or the click sent again would
        // land on it once more.
        EXPECT_EQ(f.window().ignoresMouseEvents(), c.dismissed);
        EXPECT_TRUE(f.events.posted.empty());  // the press is the panel's until its release
        press(f.window(), c.button, c.at, QEvent::MouseButtonRelease);
        f.h.loop.runUntilIdle();
        EXPECT_EQ(f.events.posted, c.resent);
    }
}

TEST(OverlayPanel, PressCaughtAfterTheInputChangedIsSentOnWithoutDismissing) {
    // The pointer monitor ended the offer (or no frame was reported yet) before the panel's own
    // press arrived: the press is still the window beneath's.
    for (const bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "offer already ended" : "no frame reported yet");
        TrackingFixture f;
        if (reported) {
            f.panel->updateCapsuleFrame(f.capsule);
            f.h.app().dismissPendingCopy();
        }
        const bool offeredBefore = f.offered();
        // sendEvent reaches the window directly, although it ignores the mouse at this point.
        press(f.window(), Qt::LeftButton, {400, 500}, QEvent::MouseButtonPress);
        EXPECT_EQ(f.offered(), offeredBefore);
        press(f.window(), Qt::LeftButton, {400, 500}, QEvent::MouseButtonRelease);
        f.h.loop.runUntilIdle();
        EXPECT_EQ(f.events.posted, (std::vector<std::string>{"click left 400 500"}));
    }
}

}  // namespace
}  // namespace lark::ui
