// Springs, ease curves, Reduce Motion and the scheduler, on the virtual clock.

#include <gtest/gtest.h>

#include <cmath>

#include "runtime/TestLoop.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/Animator.hpp"
#include "ui/Scheduler.hpp"

using namespace lark;
using namespace lark::ui;
using runtime::seconds;

namespace {

// The order of the members matters: the runtime is built on the loop, and the animator on the
// runtime and the preferences, so each must exist before the next and outlive it.
struct Animation : ::testing::Test {
    runtime::TestLoop loop;
    runtime::Runtime rt{loop, loop.pool(), loop};
    A11yPrefs prefs;
    Animator animator{rt, prefs};
};

}  // namespace

TEST(SpringMotionTest, TheOverlaySpringSettlesInAboutSixTenthsOfASecondWithoutVisibleOvershoot) {
    const SpringMotion spring{0.5, 0.88};
    const double settle = spring.settleTime(-1, 0);
    EXPECT_GT(settle, 0.55);
    EXPECT_LT(settle, 0.75);
    // Just under critical damping: the largest overshoot stays under one percent.
    double lowest = 0;
    // The motion starts at 1 and heads for 0, so a negative displacement is overshoot. For a
    // damping ratio of 0.88 theory gives exp(-pi * 0.88 / sqrt(1 - 0.88^2)), about 0.003, well
    // under the 0.01 allowed.
    for (double t = 0; t < 1; t += 0.001) lowest = std::min(lowest, spring.displacement(1, 0, t));
    EXPECT_LT(-lowest, 0.01);
    // Velocity is the derivative of displacement.
    const double h = 1e-6, t = 0.13;
    // The slope is taken as a central difference over 2e-6 s. The starting velocity of 0.5 makes
    // sure that its share is covered too, not just the one from the displacement.
    EXPECT_NEAR(spring.velocity(1, 0.5, t),
                (spring.displacement(1, 0.5, t + h) - spring.displacement(1, 0.5, t - h)) / (2 * h),
                1e-4);
}

TEST(SpringMotionTest, CriticalAndOverdampedSpringsSettleWithoutCrossing) {
    for (double damping : {1.0, 1.5}) {
        const SpringMotion spring{0.4, damping};
        const double settle = spring.settleTime(1, 0);
        EXPECT_GT(settle, 0.2) << damping;
        EXPECT_LT(std::abs(spring.displacement(1, 0, settle)), 1.001e-3) << damping;
        for (double t = 0; t < 2; t += 0.01) EXPECT_GE(spring.displacement(1, 0, t), 0) << damping;
    }
}

TEST(EaseCurveTest, EaseCurvesKeepTheirShapes) {
    struct Case {
        Curve curve;
        double atQuarter;  // progress at a quarter of the duration
    };
    const Case cases[] = {{Curve::linear(1), 0.25},
                          {Curve::easeIn(1), 0.093},
                          {Curve::easeOut(1), 0.378},
                          {Curve::easeInOut(1), 0.129}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(c.curve.progress(0), 0);
        EXPECT_DOUBLE_EQ(c.curve.progress(1), 1);
        EXPECT_NEAR(c.curve.progress(0.25), c.atQuarter, 0.01);
    }
    EXPECT_NEAR(Curve::easeInOut(1).progress(0.5), 0.5, 1e-9);
}

TEST_F(Animation, AnEaseOutReachesItsTargetAtItsDurationAndStopsTicking) {
    int changes = 0;
    Animated<double> opacity(animator, 0.0, [&] { ++changes; });
    opacity.animate(1.0, Curve::easeOut(0.14));
    EXPECT_TRUE(opacity.animating());
    EXPECT_EQ(opacity.value(), 0.0);
    loop.advance(seconds(0.07));
    EXPECT_GT(opacity.value(), 0.5);  // an ease-out covers most of the way in its first half
    EXPECT_LT(opacity.value(), 1.0);
    loop.advance(seconds(0.08));
    EXPECT_EQ(opacity.value(), 1.0);
    EXPECT_FALSE(opacity.animating());
    EXPECT_EQ(animator.running(), 0u);
    const int seen = changes;
    loop.advance(seconds(1));
    EXPECT_EQ(changes, seen);
    EXPECT_EQ(loop.pendingTimers(), 0u);  // no frames while nothing moves
}

TEST_F(Animation, ADelayedSpringWaitsThenSettlesOnTheTarget) {
    Animated<QSizeF> size(animator, QSizeF(220, 44));
    size.animate(QSizeF(320, 60), Curve::spring(0.5, 0.88).delayed(0.12));
    loop.advance(seconds(0.11));
    EXPECT_EQ(size.value(), QSizeF(220, 44));
    loop.advance(seconds(0.2));
    // 0.31 s have passed, 0.19 s of them in the spring after its 0.12 s delay. The upper bound
    // leaves room for overshoot: 0.3 percent of the 100 points of travel is about 0.3.
    EXPECT_GT(size.value().width(), 250);
    EXPECT_LT(size.value().width(), 320.5);
    loop.advance(seconds(0.5));
    // At 0.81 s the spring has run for 0.69 s and is not yet settled; at 1.01 s it has run for
    // 0.89 s and the value is exactly the target.
    EXPECT_TRUE(size.animating());
    loop.advance(seconds(0.2));
    EXPECT_EQ(size.value(), QSizeF(320, 60));
    EXPECT_FALSE(size.animating());
}

TEST_F(Animation, RetargetingAMovingSpringKeepsItsVelocity) {
    Animated<double> x(animator, 0.0);
    x.animate(100, Curve::spring(0.5, 0.88));
    loop.advance(seconds(0.1));
    const double before = x.value();
    x.animate(0, Curve::spring(0.5, 0.88));
    // The new target lies behind the value, so a spring that started again from rest would already
    // have moved back after this frame.
    loop.advance(seconds(1.0 / 60));
    // Still moving forward one frame after the turn: the velocity was carried over.
    EXPECT_GT(x.value(), before);
    loop.advance(seconds(2));
    EXPECT_EQ(x.value(), 0.0);
}

TEST_F(Animation, SetAndCurveNoneChangeAtOnce) {
    Animated<double> x(animator, 0.0);
    x.animate(10, Curve::easeIn(1));
    loop.advance(seconds(0.3));
    x.set(5);
    EXPECT_EQ(x.value(), 5.0);
    EXPECT_FALSE(x.animating());
    x.animate(7, Curve::none());
    EXPECT_EQ(x.value(), 7.0);
    EXPECT_EQ(animator.running(), 0u);
}

TEST_F(Animation, ReduceMotionTurnsEveryCurveIntoOneShortEaseOutAndStopsPulses) {
    // The animator already exists, so the preference has to be read when an animation starts, not
    // copied at construction.
    prefs.reduceMotion = true;
    Animated<double> x(animator, 0.0);
    x.animate(1, Curve::spring(0.5, 0.88).delayed(0.12));
    EXPECT_EQ(x.curve(), Curve::easeOut(0.12));
    // 0.12 s is exactly the short ease; had the delay been kept, the value would still be at its
    // start.
    loop.advance(seconds(0.12));
    EXPECT_EQ(x.value(), 1.0);
    EXPECT_FALSE(x.animating());

    int changes = 0;
    Pulse pulse(animator, 1.0, 0.3, [&] { ++changes; });
    pulse.start();
    loop.advance(seconds(2));
    EXPECT_EQ(pulse.value(), 1.0);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(Animation, APulseDipsAndReturnsOncePerPeriodUntilStopped) {
    Pulse pulse(animator, 1.0, 0.3);
    pulse.start();
    // The period is one second, so half of it brings the low point and the other half the return.
    loop.advance(seconds(0.5));
    EXPECT_NEAR(pulse.value(), 0.3, 0.02);
    loop.advance(seconds(0.5));
    EXPECT_NEAR(pulse.value(), 1.0, 0.02);
    pulse.stop();
    EXPECT_EQ(pulse.value(), 1.0);
    loop.runUntilIdle();
    loop.advance(seconds(0.1));
    EXPECT_EQ(animator.running(), 0u);
}

TEST_F(Animation, AValueDestroyedWhileMovingLeavesTheAnimatorClean) {
    {
        // x goes out of scope in mid-animation, so its destructor has to take it off the animator;
        // otherwise the next frame would reach a dead object.
        Animated<double> x(animator, 0.0);
        x.animate(1, Curve::easeOut(1));
        loop.advance(seconds(0.1));
    }
    EXPECT_EQ(animator.running(), 0u);
    loop.advance(seconds(1));  // the pending frame finds nothing to move
}

TEST_F(Animation, TheSchedulerRunsDelaysOnTheVirtualClockAndCancelsWithItsHandle) {
    Scheduler scheduler(rt);
    int once = 0, ticks = 0, dropped = 0;
    Scheduled a = scheduler.after(seconds(0.14), [&] { ++once; });
    Scheduled b = scheduler.every(seconds(1), [&] { ++ticks; });
    {
        // The handle dies at the end of the block, before its 0.1 s are up, and that cancels the
        // delay.
        Scheduled c = scheduler.after(seconds(0.1), [&] { ++dropped; });
    }
    loop.advance(seconds(0.13));
    EXPECT_EQ(once, 0);
    loop.advance(seconds(0.01));
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(a.pending());
    // The clock goes from 0.14 s to 3.14 s, which takes in the ticks at 1, 2 and 3 s.
    loop.advance(seconds(3));
    EXPECT_EQ(ticks, 3);
    b.cancel();
    loop.advance(seconds(3));
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(dropped, 0);

    // A handler that cancels its own repeating delay ends it cleanly.
    int selfStops = 0;
    // Declared before it is assigned, because the handler captures it by reference and cancels
    // through it. Without the cancel, 2 s would bring four runs.
    Scheduled d;
    d = scheduler.every(seconds(0.5), [&] {
        ++selfStops;
        d.cancel();
    });
    loop.advance(seconds(2));
    EXPECT_EQ(selfStops, 1);
}
