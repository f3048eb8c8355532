/*
 * Checks the dictation key at two levels. DictationKeyEdge is driven alone with tables of modifier
 * flags and key codes, which give the expected change and the state left behind. HotkeyMonitor is
 * driven through fakes: a key event enters at the fake keyboard, waits on the test loop and
 * reaches the handlers when the loop runs. Tests therefore run the loop between sending an event
 * and reading what was seen, whereas a release caused by start(), setKeyCode() or release() is
 * visible as soon as the call returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/HotkeyMonitor.hpp"
#include "platform/fake/FakeKeyEventSource.hpp"
#include "platform/fake/FakeLog.hpp"
#include "platform/fake/FakePermissions.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;
using Change = DictationKeyEdge::Change;

namespace {

// opt is set while either Option key is held and cannot tell the two apart; leftDev and rightDev
// can. They may be absent from an event, which is why the table below has a set of rows without
// them.
constexpr std::uint64_t opt = 0x80000, leftDev = 0x20, rightDev = 0x40, shift = 0x20000,
                        shiftDev = 0x2;
// An event carries the code of the key that changed, which need not be the watched key or a key
// that is still held.
constexpr std::int64_t left = 58, right = 61, shiftKey = 56;

// One step of the edge detector. The flags describe the keyboard after the event, so a key going
// up arrives with its own bit already cleared.
struct EdgeCase {
    const char* what;
    std::int64_t watched;
    bool wasDown;
    std::uint64_t flags;
    std::int64_t eventKey;
    Change change;
};

// The Option flag alone does not settle a case. In "right up while left held" it is still set by
// the left key, and the missing right device bit makes it a release. Without device bits, a press
// needs the flag and the watched key as the event's key. Losing the flag ends a hold even when the
// event names another key, as in "no bits: shift, option gone".
const EdgeCase edgeCases[] = {
    // watching the right Option key, device bits present
    {"right down", right, false, opt | rightDev, right, Change::press},
    {"right down again", right, true, opt | rightDev, right, Change::none},
    {"right up", right, true, 0, right, Change::release},
    {"right up while up", right, false, 0, right, Change::none},
    {"left down alone", right, false, opt | leftDev, left, Change::none},
    {"left down while right held", right, true, opt | leftDev | rightDev, left, Change::none},
    {"left up while right held", right, true, opt | rightDev, left, Change::none},
    {"right up while left held", right, true, opt | leftDev, right, Change::release},
    {"shift while right held", right, true, opt | rightDev | shift | shiftDev, shiftKey, Change::none},
    // watching the right Option key, no device bits: the event's key decides
    {"no bits: right down", right, false, opt, right, Change::press},
    {"no bits: right up", right, true, 0, right, Change::release},
    {"no bits: left down", right, false, opt, left, Change::none},
    {"no bits: shift while right held", right, true, opt | shift, shiftKey, Change::none},
    {"no bits: shift up while right held", right, true, opt, shiftKey, Change::none},
    {"no bits: shift, option gone", right, true, shift, shiftKey, Change::release},
    {"no bits: another key never presses", right, false, opt, shiftKey, Change::none},
    {"no bits: left down while right held", right, true, opt, left, Change::none},
    // watching the left Option key
    {"left down", left, false, opt | leftDev, left, Change::press},
    {"left up", left, true, 0, left, Change::release},
    {"right down alone", left, false, opt | rightDev, right, Change::none},
    {"right up while left held", left, true, opt | leftDev, right, Change::none},
    {"left up while right held", left, true, opt | rightDev, left, Change::release},
    {"no bits: left down (58)", left, false, opt, left, Change::press},
    {"no bits: right down (61)", left, false, opt, right, Change::none},
    {"no bits: right down while left held", left, true, opt, right, Change::none},
    {"no bits: left up", left, true, 0, left, Change::release},
};

}  // namespace

TEST(DictationKeyEdge, EveryRuleOfTheEdgeTable) {
    for (const auto& c : edgeCases) {
        // A fresh detector for each row keeps the rows independent of their order.
        DictationKeyEdge edge{c.watched, c.wasDown};
        EXPECT_EQ(edge.update(c.flags, c.eventKey), c.change) << c.what;
        // No change keeps the earlier state, so "right down again" stays down. Otherwise the state
        // follows the change: down after a press, up after a release.
        const bool expectDown = c.change == Change::none ? c.wasDown : c.change == Change::press;
        EXPECT_EQ(edge.isDown, expectDown) << c.what;
    }
}

// resync() gets the current flags but no event key. It may end a hold whose key-up was missed, but
// it must not start one, so "up, key held" gives no change.
TEST(DictationKeyEdge, ResyncReleasesAKeyNoLongerHeldAndNeverPresses) {
    struct Case {
        const char* what;
        std::int64_t watched;
        bool wasDown;
        std::uint64_t flags;
        Change change;
    };
    // With device bits present, the other Option key does not keep a hold alive. With the Option
    // flag alone the side is unknown, and the key counts as still held.
    const Case cases[] = {
        {"down, nothing held", right, true, 0, Change::release},
        {"down, still held", right, true, opt | rightDev, Change::none},
        {"down, only the other Option held", right, true, opt | leftDev, Change::release},
        {"down, Option flag without device bits", right, true, opt, Change::none},
        {"up, key held", right, false, opt | rightDev, Change::none},
        {"up, nothing held", right, false, 0, Change::none},
        {"left down, nothing held", left, true, shift, Change::release},
        {"left up, left held", left, false, opt | leftDev, Change::none},
    };
    for (const auto& c : cases) {
        DictationKeyEdge edge{c.watched, c.wasDown};
        EXPECT_EQ(edge.resync(c.flags), c.change) << c.what;
    }
}

namespace {

// The one loop serves as both loop arguments of the monitor, so a single runUntilIdle() delivers
// whatever is queued. Everything the monitor refers to is declared before it and so outlives it.
// The handlers write into one list, which also shows their order.
struct MonitorHarness {
    runtime::TestLoop loop;
    fake::FakeKeyEventSource keyboard;
    fake::FakePermissions permissions;
    fake::FakeLog log;
    HotkeyMonitor monitor{loop, loop, keyboard, permissions, log};
    std::vector<std::string> seen;

    MonitorHarness() {
        // Must be granted before start(), which otherwise installs no tap and returns false.
        permissions.listenEvents = true;
        monitor.onPress = [this] { seen.push_back("press"); };
        monitor.onRelease = [this](double held) { seen.push_back("release " + std::to_string(held)); };
        monitor.onEscape = [this] { seen.push_back("escape"); };
    }
};

// Formats the time as the harness does, so released(0.5) is "release 0.500000" and can be compared
// as text.
std::string released(double held) { return "release " + std::to_string(held); }

}  // namespace

TEST(HotkeyMonitor, HoldReportsPressAndReleaseOnTheMainExecutorWithTheTimeHeld) {
    MonitorHarness h;
    ASSERT_TRUE(h.monitor.start());
    h.keyboard.flagsChanged(right, opt | rightDev);
    EXPECT_TRUE(h.seen.empty()) << "handlers run on the main executor, not in the tap's callback";
    h.loop.runUntilIdle();
    EXPECT_EQ(h.seen, std::vector<std::string>{"press"});
    EXPECT_TRUE(h.monitor.isKeyDown());

    // The time held is measured on the test loop's clock, so this advance is exactly what the
    // release reports.
    h.loop.advance(runtime::seconds(0.5));
    h.keyboard.flagsChanged(right, opt | rightDev | shift | shiftDev);  // Shift meanwhile
    h.keyboard.flagsChanged(right, 0);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.seen, (std::vector<std::string>{"press", released(0.5)}));
}

TEST(HotkeyMonitor, EscapeAlwaysOtherKeyDownsNever) {
    MonitorHarness h;
    ASSERT_TRUE(h.monitor.start());
    // Key code 53 is reported as escape, both with the dictation key up and, further down, while
    // it is held with Option in the flags.
    h.keyboard.keyDown(53);
    h.keyboard.keyDown(0);  // A
    h.keyboard.flagsChanged(right, opt | rightDev);
    h.keyboard.keyDown(53, opt | rightDev);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.seen, (std::vector<std::string>{"escape", "press", "escape"}));
}

TEST(HotkeyMonitor, StartInstallsOneTapAndReportsWhyItCouldNot) {
    {
        MonitorHarness h;
        EXPECT_TRUE(h.monitor.start());
        // A second start() with a working tap succeeds without creating another tap or logging
        // again.
        EXPECT_TRUE(h.monitor.start());
        EXPECT_EQ(h.keyboard.tapsCreated, 1);
        EXPECT_TRUE(h.keyboard.tapEnabled());
        EXPECT_EQ(h.log.lines, (std::vector<fake::FakeLog::Line>{
                                   {platform::LogLevel::info, "Event tap started"}}));
    }
    {
        MonitorHarness h;
        // The permission is checked before a tap is created, so the count stays at 0 and the log
        // names the cause.
        h.permissions.listenEvents = false;
        EXPECT_FALSE(h.monitor.start());
        EXPECT_FALSE(h.monitor.isTapInstalled());
        EXPECT_EQ(h.keyboard.tapsCreated, 0);
        EXPECT_EQ(h.log.lines, (std::vector<fake::FakeLog::Line>{
                                   {platform::LogLevel::error,
                                    "Event tap not started: Input Monitoring is not granted"}}));
        h.permissions.listenEvents = true;  // granted later: the next start works
        EXPECT_TRUE(h.monitor.start());
    }
    {
        MonitorHarness h;
        // Here the permission is granted but the tap itself is refused. The different message
        // keeps the two causes apart in the log.
        h.keyboard.refusesTaps = true;
        EXPECT_FALSE(h.monitor.start());
        EXPECT_FALSE(h.monitor.isTapInstalled());
        EXPECT_EQ(h.log.messages(), std::vector<std::string>{"Event tap was rejected"});
    }
}

TEST(HotkeyMonitor, StartReplacesADisabledTapAndReleasesAKeyLetGoMeanwhile) {
    MonitorHarness h;
    ASSERT_TRUE(h.monitor.start());
    h.keyboard.flagsChanged(right, opt | rightDev);
    h.loop.runUntilIdle();
    h.keyboard.disableTapQuietly();  // the key-up below is never seen
    h.loop.advance(runtime::seconds(2));
    // With the tap dead no event reports the key-up, so start() has to find it by comparing these
    // flags with its own state.
    h.keyboard.modifierFlags = 0;
    EXPECT_TRUE(h.monitor.start());
    EXPECT_EQ(h.keyboard.tapsCreated, 2);
    EXPECT_TRUE(h.keyboard.tapEnabled());
    // The time held runs until start() noticed the release, here the full 2 s.
    EXPECT_EQ(h.seen, (std::vector<std::string>{"press", released(2.0)}));
}

TEST(HotkeyMonitor, TapDisabledBySystemIsReenabledAndResynced) {
    MonitorHarness h;
    ASSERT_TRUE(h.monitor.start());
    h.keyboard.flagsChanged(right, opt | rightDev);
    h.loop.runUntilIdle();
    h.keyboard.modifierFlags = 0;
    // This disabling arrives as an event, so the monitor recovers without another start(). It
    // switches the same tap on again, and the count stays at 1.
    h.keyboard.disableTap(platform::KeyEventType::tapDisabledByUserInput);
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.keyboard.tapEnabled());
    EXPECT_EQ(h.keyboard.tapsCreated, 1);
    // The clock was not advanced between press and release, hence 0 seconds.
    EXPECT_EQ(h.seen, (std::vector<std::string>{"press", released(0.0)}));
    EXPECT_EQ(h.log.messages().back(), "Event tap disabled by the system, re-enabling");
}

TEST(HotkeyMonitor, ChangingTheKeyReleasesTheHeldOneFirstAndKeepsTheTap) {
    MonitorHarness h;
    ASSERT_TRUE(h.monitor.start());
    h.keyboard.flagsChanged(right, opt | rightDev);
    h.loop.runUntilIdle();
    h.loop.advance(runtime::seconds(0.25));
    // The held key must be released before the switch. Its later key-up no longer matches the
    // watched key and would leave the press without a release.
    h.monitor.setKeyCode(left);
    EXPECT_EQ(h.seen, (std::vector<std::string>{"press", released(0.25)}));
    EXPECT_EQ(h.monitor.keyCode(), left);
    EXPECT_FALSE(h.monitor.isKeyDown());
    EXPECT_TRUE(h.monitor.start());
    EXPECT_EQ(h.keyboard.tapsCreated, 1);

    h.keyboard.flagsChanged(right, 0);                 // the old key goes up: nothing
    h.keyboard.flagsChanged(left, opt | leftDev);      // the new one works
    h.loop.runUntilIdle();
    EXPECT_EQ(h.seen.back(), "press");
}

TEST(HotkeyMonitor, ReleaseWithoutAPressTimeCountsOneSecond) {
    MonitorHarness h;
    // There was no press to measure from, so a fixed 1 second is reported, and the handler is
    // called although the key is not down.
    h.monitor.release();
    EXPECT_EQ(h.seen, std::vector<std::string>{released(1.0)});
}

TEST(HotkeyMonitor, EventsQueuedWhenTheMonitorGoesAwayAreDropped) {
    // Built without the harness, because the monitor has to be destroyed while the loop and the
    // fakes live on.
    runtime::TestLoop loop;
    fake::FakeKeyEventSource keyboard;
    fake::FakePermissions permissions;
    permissions.listenEvents = true;
    fake::FakeLog log;
    int presses = 0;
    {
        HotkeyMonitor monitor(loop, loop, keyboard, permissions, log);
        monitor.onPress = [&] { ++presses; };
        ASSERT_TRUE(monitor.start());
        // The press is now queued but not delivered, and the monitor is destroyed at the end of
        // this block.
        keyboard.flagsChanged(right, opt | rightDev);
    }
    EXPECT_FALSE(keyboard.hasTap());
    // Runs what the monitor left in the queue. It must not reach a handler, since the monitor that
    // owned the handler is gone.
    loop.runUntilIdle();
    EXPECT_EQ(presses, 0);
}
