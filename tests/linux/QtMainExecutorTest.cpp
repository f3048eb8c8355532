/*
 * Drives an executor through Qt's event loop and checks where, when and in what order its work
 * runs. The tests queue callbacks, timers or coroutine tasks that record into local variables,
 * then mostly pump the loop with runQtUntil until a condition holds. The records are captured by
 * reference, so a test has to see its work finish before it returns. One test pumps Qt itself
 * under a Hold, and another calls drain with no loop at all.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/QtMainExecutor.hpp"
#include "runtime/Spawn.hpp"
#include "tests/support/QtApp.hpp"

using namespace lark;
using namespace std::chrono_literals;
using lark::test::runQtUntil;

namespace {

struct QtMainExecutorTest : ::testing::Test {
    QtMainExecutorTest() { test::qtApplication(); }
    // A destructor body runs before the members are destroyed, so the executor is still whole
    // while it drains.
    ~QtMainExecutorTest() override { executor.drain(); }
    linux_::QtMainExecutor executor;
};

}  // namespace

TEST_F(QtMainExecutorTest, WorkPostedFromOtherThreadsRunsOnTheMainThreadInOrder) {
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::map<int, std::vector<int>> seen;  // touched on the main thread only
    std::atomic<int> offMain{0};
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it while the thread is starting; the posted lambda
        // copies i for the same reason.
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                executor.post([&, t, i] {
                    if (std::this_thread::get_id() != mainThread) ++offMain;
                    seen[t].push_back(i);
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(runQtUntil([&] {
        std::size_t n = 0;
        for (auto& [t, v] : seen) n += v.size();
        return n == threads * perThread;
    }));
    EXPECT_EQ(offMain.load(), 0);
    // Order is checked per poster only, since the four threads may interleave in any way.
    for (auto& [t, v] : seen) {
        for (int i = 0; i < perThread; ++i) ASSERT_EQ(v[static_cast<std::size_t>(i)], i);
    }
}

TEST_F(QtMainExecutorTest, TimersFireInTimeOrderAndACancelledOneNever) {
    std::vector<int> fired;
    const auto t0 = executor.now();
    // Scheduled out of time order, so {1, 2} can only come from sorting by due time.
    executor.schedule(t0 + 40ms, [&] { fired.push_back(2); });
    executor.schedule(t0 + 10ms, [&] { fired.push_back(1); });
    const auto doomed = executor.schedule(t0 + 20ms, [&] { fired.push_back(99); });
    EXPECT_TRUE(executor.cancelTimer(doomed));
    EXPECT_FALSE(executor.cancelTimer(doomed));
    ASSERT_TRUE(runQtUntil([&] { return fired.size() == 2; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_GE(executor.now() - t0, 40ms);
}

TEST_F(QtMainExecutorTest, ATaskSleepsOnTheLoopAndACancelWakesItAtOnce) {
    bool slept = false;
    bool cancelled = false;
    // The captures live in this lambda object and not in the coroutine's frame, so sleeper must
    // outlive both tasks.
    auto sleeper = [&](runtime::Duration d, bool& out) -> runtime::Task<> {
        try {
            co_await executor.sleep(d);
            out = true;
        } catch (const runtime::Cancelled&) {
            cancelled = true;
        }
    };
    const auto t0 = executor.now();
    auto shortOne = runtime::spawn(executor, sleeper(30ms, slept));
    bool never = false;
    auto longOne = runtime::spawn(executor, sleeper(1h, never));
    ASSERT_TRUE(runQtUntil([&] { return shortOne.isDone(); }));
    EXPECT_TRUE(slept);
    EXPECT_GE(executor.now() - t0, 30ms);

    // The sleep would last an hour, so the wait below succeeds only if the cancel itself wakes the
    // task.
    longOne.cancel();
    ASSERT_TRUE(runQtUntil([&] { return longOne.isDone(); }));
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(never);
}

TEST_F(QtMainExecutorTest, AHoldKeepsTheWorkOutOfAWaitThatProcessesQtsEvents) {
    // A wait for the desktop processes Qt's events; the work and the timers due meanwhile run
    // after it, in their order, never inside it.
    std::vector<std::string> ran;
    bool waiting = false;
    executor.post([&] { ran.push_back(waiting ? "posted, inside" : "posted"); });
    executor.schedule(executor.now(), [&] { ran.push_back(waiting ? "timer, inside" : "timer"); });
    {
        linux_::QtMainExecutor::Hold hold(executor);
        waiting = true;
        const auto until = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        waiting = false;
        // Checked while the hold is still in force; its destructor runs at the closing brace.
        EXPECT_TRUE(ran.empty());
    }
    ASSERT_TRUE(runQtUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "timer"}));
}

TEST_F(QtMainExecutorTest, DrainRunsWhatWasPostedWithoutTheEventLoop) {
    int ran = 0;
    executor.post([&] {
        ++ran;
        executor.post([&] { ++ran; });  // posted while draining: runs in the same drain
    });
    // The count includes the nested post: one outer callback and one inner make 2.
    EXPECT_EQ(executor.drain(), 2u);
    EXPECT_EQ(ran, 2);
}
