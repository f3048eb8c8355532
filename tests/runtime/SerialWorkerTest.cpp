/*
 * Checks that coroutines which enter a serial worker run their steps one at a time, give the
 * worker up while they wait, and bring their caller back to its own executor. The first test uses
 * the virtual clock, so the interleaving is exact; the other two use real threads, where the loop
 * is pumped until the work reports its end. Those two destroy the pool before the worker that runs
 * on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Runtime.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"

using namespace lark::runtime;
using namespace std::chrono_literals;

namespace {

// An engine in miniature: its state changes only on its worker.
class Engine {
public:
    Engine(Executor& pool, Clock& clock) : worker_(pool), clock_(clock) {}

    Task<int> request(std::string name, Duration wait, std::vector<std::string>& log) {
        co_await worker_.enter();
        step(log, name + " start");
        // The code after the sleep changes the log and `served_` without entering again, so it
        // relies on being resumed on the worker.
        co_await clock_.sleep(wait);  // gives the worker up
        step(log, name + " end");
        co_return ++served_;
    }

    int maxConcurrent() const { return maxInside_; }

private:
    void step(std::vector<std::string>& log, const std::string& what) {
        const int inside = ++inside_;
        if (inside > maxInside_) maxInside_ = inside;
        log.push_back(what);
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // widen any overlap
        --inside_;
    }

    SerialWorker worker_;
    Clock& clock_;
    int served_ = 0;
    std::atomic<int> inside_{0};
    int maxInside_ = 0;
};

}  // namespace

TEST(SerialWorker, LetsASecondRequestRunWhileTheFirstWaits) {
    TestLoop loop;
    Engine engine(loop.pool(), loop);
    std::vector<std::string> log;
    auto caller = [&](std::string name, Duration d) -> Task<> {
        co_await engine.request(name, d, log);
    };
    spawn(loop, caller("first", 5s));
    spawn(loop, caller("second", 1s));
    // Both requests start at 0s. The second wakes at 1s and the first at 5s, so the ends come in
    // the reverse order of the starts.
    loop.advance(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"first start", "second start", "second end",
                                             "first end"}));
}

TEST(SerialWorker, NeverRunsTwoStepsAtOnceOnARealPool) {
    TestLoop loop;
    // Held by pointer so that the pool can be joined and destroyed while the worker still exists;
    // a plain local declared before the worker would be destroyed after it.
    auto threads = std::make_unique<ThreadPool>(4);
    ThreadPool& pool = *threads;
    SerialWorker worker(pool);
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    int counter = 0;  // only touched on the worker: ThreadSanitizer checks that claim
    constexpr int requests = 200;
    std::atomic<int> done{0};
    auto request = [&]() -> Task<> {
        for (int step = 0; step < 3; ++step) {
            co_await worker.enter();
            const int now = ++inside;
            int seen = maxInside.load();
            // A failed exchange reloads `seen`, so the loop ends once this thread has stored its
            // count or another has stored one at least as high.
            while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
            }
            ++counter;
            --inside;
            co_await pool.run([] {});  // leave the worker between steps
        }
        ++done;
    };
    for (int i = 0; i < requests; ++i) spawn(loop, request());
    ASSERT_TRUE(loop.runUntil([&] { return done == requests; }));
    threads.reset();  // the worker's last step may still be ending: join before the worker goes
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(counter, requests * 3);
}

TEST(SerialWorker, ResumesTheCallerOnItsOwnExecutor) {
    TestLoop loop;
    auto threads = std::make_unique<ThreadPool>(2);
    SerialWorker worker(*threads);
    const auto loopThread = std::this_thread::get_id();
    std::thread::id onWorker;
    std::thread::id afterwards;
    auto inWorker = [&]() -> Task<int> {
        co_await worker.enter();
        onWorker = std::this_thread::get_id();
        co_return 5;
    };
    auto caller = [&]() -> Task<> {
        // The inner task ends on a pool thread, and the line after this await must be back on the
        // loop's thread.
        EXPECT_EQ(co_await inWorker(), 5);
        afterwards = std::this_thread::get_id();
    };
    auto h = spawn(loop, caller());
    ASSERT_TRUE(loop.runUntil([&] { return h.isDone(); }));
    threads.reset();  // join before the worker goes
    EXPECT_NE(onWorker, loopThread);
    EXPECT_EQ(afterwards, loopThread);
}
