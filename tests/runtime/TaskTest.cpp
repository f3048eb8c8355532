/*
 * Checks how tasks start, return values, pass errors on and learn of a cancellation, mainly on a
 * loop with virtual time. A test spawns a body, which does not run until the loop does, and then
 * advances the clock or cancels through the handle. Bodies write to plain locals because they
 * resume on the loop's thread, the one the test itself runs on. Where a thread pool or the real
 * clock takes part, the test pumps the loop until a condition holds, since advancing virtual time
 * can't wait for another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Runtime.hpp"
#include "runtime/SteadyClock.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"

using namespace lark::runtime;
using namespace std::chrono_literals;

namespace {

Task<int> answer() { co_return 42; }

Task<int> failing() {
    throw std::runtime_error("broken");
    // The co_return is out of reach, but it makes this function a coroutine: the throw is stored
    // and comes out where the task is awaited, not at the call.
    co_return 0;
}

Task<std::string> nested() {
    const int a = co_await answer();
    co_return std::to_string(a + 1);
}

}  // namespace

TEST(Task, ReturnsValuesAndRethrowsErrorsThroughNesting) {
    TestLoop loop;
    EXPECT_EQ(loop.run(nested()), "43");
    EXPECT_THROW(loop.run(failing()), std::runtime_error);
}

TEST(Task, IsLazyAndSpawnStartsOnlyWhenTheLoopRuns) {
    TestLoop loop;
    bool started = false;
    // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
    // named local that outlives the task. The other bodies here follow the same rule.
    auto body = [&]() -> Task<> {
        started = true;
        co_return;
    };
    auto handle = spawn(loop, body());
    EXPECT_FALSE(started);
    loop.runUntilIdle();
    EXPECT_TRUE(started);
    EXPECT_TRUE(handle.isDone());
}

TEST(TaskHandle, ComparesByIdentityAndReplacingItDoesNotCancel) {
    TestLoop loop;
    auto sleeper = [&]() -> Task<> { co_await loop.sleep(1s); };
    TaskHandle first = spawn(loop, sleeper());
    TaskHandle copy = first;
    TaskHandle stored = first;
    // The first sleeper is now held by `first` and `copy`; its normal end at 1s, without an error,
    // shows that the assignment did not cancel it.
    stored = spawn(loop, sleeper());  // storing a new handle never cancels the old one
    EXPECT_TRUE(copy == first);
    EXPECT_FALSE(stored == first);
    loop.advance(1s);
    EXPECT_TRUE(first.isDone());
    EXPECT_FALSE(first.error());
}

TEST(TaskHandle, CompletionWakesEveryWaiterOnItsExecutor) {
    TestLoop loop;
    auto work = [&]() -> Task<> { co_await loop.sleep(2s); };
    auto handle = spawn(loop, work());
    int woken = 0;
    auto waiter = [&]() -> Task<> {
        co_await handle.completion();
        ++woken;
    };
    spawn(loop, waiter());
    spawn(loop, waiter());
    // The work takes 2s, so halfway through nobody may have been woken; the next second ends it
    // and wakes both waiters.
    loop.advance(1s);
    EXPECT_EQ(woken, 0);
    loop.advance(1s);
    EXPECT_EQ(woken, 2);
}

TEST(Cancellation, ReachesASleepInANestedTask) {
    TestLoop loop;
    std::vector<std::string> log;
    auto inner = [&]() -> Task<> {
        co_await loop.sleep(10s);
        log.push_back("inner woke");
    };
    auto outer = [&]() -> Task<> {
        try {
            co_await inner();
        } catch (const Cancelled&) {
            log.push_back("cancelled");
        }
    };
    auto handle = spawn(loop, outer());
    loop.advance(1s);
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"cancelled"});
    EXPECT_EQ(loop.pendingTimers(), 0u);  // the sleep's timer went with it
    // The clock still stands at 1s, so the cancellation ended the 10s sleep without waiting for
    // its time.
    EXPECT_EQ(loop.elapsed(), 1s);
}

TEST(Cancellation, NapReturnsEarlyAndTheNextStepRuns) {
    TestLoop loop;
    std::vector<std::string> log;
    auto body = [&]() -> Task<> {
        // Unlike sleep, nap does not throw when it is cancelled, so the body goes on and has to
        // ask. The cancellation stays in force, which is why the sleep further down throws at
        // once.
        co_await loop.nap(10s);
        log.push_back("after nap");
        bool cancelled = co_await isCancelled();
        log.push_back(cancelled ? "cancelled" : "not cancelled");
        try {
            co_await loop.sleep(1s);
            log.push_back("slept");
        } catch (const Cancelled&) {
            log.push_back("sleep threw");
        }
    };
    auto handle = spawn(loop, body());
    loop.advance(3s);
    EXPECT_TRUE(log.empty());
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"after nap", "cancelled", "sleep threw"}));
}

TEST(Cancellation, ThrowIfCancelledAndTokensSeeTheTasksState) {
    TestLoop loop;
    bool reached = false;
    auto body = [&]() -> Task<> {
        // Virtual time isn't advanced in this test, so the cancel is what ends the nap; the next
        // line then turns it into an exception that ends up in the handle's error.
        co_await loop.nap(1s);
        co_await throwIfCancelled();
        reached = true;
    };
    auto handle = spawn(loop, body());
    loop.runUntilIdle();
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_FALSE(reached);
    ASSERT_TRUE(handle.error());
    EXPECT_THROW(std::rethrow_exception(handle.error()), Cancelled);
}

TEST(Cancellation, ReachesAWorkerPoolJobsCallback) {
    TestLoop loop;
    ThreadPool pool(2);
    std::atomic<bool> release{false};
    std::atomic<bool> callbackRan{false};
    bool sawCancel = false;
    auto body = [&]() -> Task<> {
        sawCancel = co_await pool.run([&](const CancelToken& token) {
            // The registration is held in a local so that it lasts while the job spins. The
            // callback sets `release`, the one way out of that loop, so a cancellation that failed
            // to arrive would leave the job spinning.
            auto reg = token.onCancel([&] {
                callbackRan = true;
                release = true;
            });
            while (!release) std::this_thread::yield();
            return token.isCancelled();
        });
    };
    auto handle = spawn(loop, body());
    loop.runUntilIdle();
    handle.cancel();
    // The job ends on a real thread, so the loop is pumped until its result has come back.
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
    EXPECT_TRUE(callbackRan);
    EXPECT_TRUE(sawCancel);
}

TEST(Cancellation, ShieldedWorkIgnoresTheCallersCancellation) {
    TestLoop loop;
    bool finished = false;
    auto careful = [&]() -> Task<> {
        co_await loop.sleep(1s);  // would throw if the caller's cancellation reached it
        finished = true;
    };
    auto body = [&]() -> Task<> { co_await shielded(careful()); };
    auto handle = spawn(loop, body());
    loop.runUntilIdle();
    handle.cancel();
    // The cancel came at 0s, and the shielded sleep still takes its full second before `finished`
    // is set.
    loop.advance(1s);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(handle.error());
}

TEST(WorkerPool, JobResumesItsCallerOnTheCallersExecutor) {
    TestLoop loop;
    ThreadPool pool(2);
    std::thread::id loopThread = std::this_thread::get_id();
    std::thread::id jobThread;
    std::thread::id resumedOn;
    auto body = [&]() -> Task<> {
        const int v = co_await pool.run([&] {
            jobThread = std::this_thread::get_id();
            return 7;
        });
        EXPECT_EQ(v, 7);
        resumedOn = std::this_thread::get_id();
    };
    auto handle = spawn(loop, body());
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
    EXPECT_NE(jobThread, loopThread);
    EXPECT_EQ(resumedOn, loopThread);
}

TEST(WorkerPool, JobErrorsReachTheCaller) {
    TestLoop loop;
    ThreadPool pool(1);
    auto body = [&]() -> Task<> {
        // The explicit return type makes this a job with a value: a lambda that just throws would
        // be deduced to return void.
        co_await pool.run([]() -> int { throw std::runtime_error("job failed"); });
    };
    auto handle = spawn(loop, body());
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
    EXPECT_THROW(std::rethrow_exception(handle.error()), std::runtime_error);
}

// A window's poll: check, sleep a second, again, until cancelled. Cancelled and replaced while it
// sleeps, each poll ends at its next step without checking again and leaves no timer behind.
TEST(Cancellation, APollCancelledInItsSleepEndsWithoutCheckingAgain) {
    TestLoop loop;
    std::vector<std::string> log;
    // The name is taken by value so that the coroutine keeps its own copy across its sleeps.
    auto poll = [&](std::string name) -> Task<> {
        for (;;) {
            if (co_await isCancelled()) co_return;
            log.push_back(name);
            try {
                co_await loop.sleep(1s);
            } catch (const Cancelled&) {
                // the loop ends at its next check
            }
        }
    };
    TaskHandle current = spawn(loop, poll("first"));
    loop.advance(1500ms);
    current.cancel();
    current = spawn(loop, poll("second"));
    // The first poll logs at 0s and 1s and is cancelled at 1.5s. The second logs at 1.5s and 2.5s
    // and is cancelled right after, so each name appears twice.
    loop.advance(1s);
    current.cancel();
    current = TaskHandle{};
    loop.advance(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first", "second", "second"}));
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

// The same on the real clock, whose timer fires on its own thread: a cancellation that meets the
// timer firing ends the poll as cleanly as one that finds it asleep.
TEST(Cancellation, APollCancelledAsItsTimerFiresEndsCleanly) {
    TestLoop loop;
    SteadyClock clock;
    for (int round = 0; round < 100; ++round) {
        int checks = 0;
        bool cancelled = false;
        bool checkedAfterCancel = false;
        auto poll = [&]() -> Task<> {
            for (;;) {
                if (co_await isCancelled()) co_return;
                ++checks;
                checkedAfterCancel = checkedAfterCancel || cancelled;
                try {
                    // The sleep grows from 100 to 793 microseconds over the rounds, so the cancel
                    // lands at differing distances from the timer's firing.
                    co_await clock.sleep(std::chrono::microseconds(100 + round * 7));
                } catch (const Cancelled&) {
                }
            }
        };
        TaskHandle handle = spawn(loop, poll());
        // Cancels after the first, second or third check in turn, so it meets the first sleep as
        // well as later ones.
        ASSERT_TRUE(loop.runUntil([&] { return checks >= 1 + round % 3; }, 2s));
        // Set before the cancel, so that a check made from here on is recorded as one too many.
        cancelled = true;
        handle.cancel();
        ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }, 2s));
        EXPECT_FALSE(checkedAfterCancel) << round;
        EXPECT_FALSE(handle.error()) << round;
    }
}
