/*
 * Checks the virtual clock the other tests lean on: timers fire in order of their due time, time
 * moves when a test advances it, and a run with nothing left to wake its task throws instead of
 * hanging. Timers and tasks run inside advance, run or runUntilIdle on the calling thread, so
 * plain locals can record what happened.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/Completion.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark::runtime;
using namespace std::chrono_literals;

TEST(TestLoop, FiresDueTimersInTimeOrderIncludingTimersMadeByTimers) {
    TestLoop loop;
    std::vector<std::string> fired;
    const auto t0 = loop.now();
    loop.schedule(t0 + 3s, [&] { fired.push_back("c@3"); });
    loop.schedule(t0 + 1s, [&] {
        fired.push_back("a@1");
        // The clock reads 1s here, so this timer is due at 2s, still inside the running advance of
        // 4s, and fires before the one at 3s. The next is due at 6s and waits for the second
        // advance.
        loop.schedule(loop.now() + 1s, [&] { fired.push_back("b@2"); });   // made by a timer
        loop.schedule(loop.now() + 5s, [&] { fired.push_back("late@6"); });
    });
    loop.schedule(t0 + 1s, [&] { fired.push_back("a2@1"); });  // same time: creation order

    loop.advance(4s);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "a2@1", "b@2", "c@3"}));
    EXPECT_EQ(loop.elapsed(), 4s);
    loop.advance(2s);
    EXPECT_EQ(fired.back(), "late@6");
}

TEST(TestLoop, AdvanceNeverWaitsOnTheWallClock) {
    TestLoop loop;
    int wakes = 0;
    auto sleeper = [&]() -> Task<> {
        for (int i = 0; i < 1000; ++i) {
            co_await loop.sleep(1h);
            ++wakes;
        }
    };
    spawn(loop, sleeper());
    const auto wallBefore = std::chrono::steady_clock::now();
    // Each sleep is set when the one before it ends, so a single advance has to pick up a thousand
    // timers in turn, the last due exactly at its end.
    loop.advance(1000h);
    const auto wallTaken = std::chrono::steady_clock::now() - wallBefore;
    EXPECT_EQ(wakes, 1000);
    EXPECT_LT(wallTaken, 5s);  // a thousand hours of virtual time, no real waiting
}

TEST(TestLoop, TimeSeenInsideATimerIsTheTimersTime) {
    TestLoop loop;
    Duration seen{};
    const auto start = loop.now();
    loop.schedule(start + 1500ms, [&] { seen = loop.now() - start; });
    loop.advance(10s);
    EXPECT_EQ(seen, 1500ms);
}

TEST(TestLoop, CancelledTimerNeverFires) {
    TestLoop loop;
    bool fired = false;
    auto id = loop.schedule(loop.now() + 1s, [&] { fired = true; });
    EXPECT_TRUE(loop.cancelTimer(id));
    // The first call removed the timer, so a second one finds nothing to cancel and returns false.
    EXPECT_FALSE(loop.cancelTimer(id));
    loop.advance(2s);
    EXPECT_FALSE(fired);
}

TEST(TestLoop, WallTimeFollowsVirtualTime) {
    TestLoop loop;
    const auto before = loop.wallNow();
    loop.advance(90s);
    EXPECT_EQ(loop.wallNow() - before, 90s);
}

TEST(TestLoop, RunReportsATaskThatWaitsForSomethingThatNeverComes) {
    TestLoop loop;
    // The resolver is kept outside the coroutine so that the test can still complete the wait
    // after run() has given up on it.
    std::optional<Resolver<int>> kept;
    auto body = [&]() -> Task<int> {
        co_return co_await awaitCompletion<int>([&](Resolver<int> r) { kept.emplace(r); });
    };
    EXPECT_THROW(loop.run(body()), std::logic_error);
    kept->resolve(1);  // lets the frame end
    loop.runUntilIdle();
}
