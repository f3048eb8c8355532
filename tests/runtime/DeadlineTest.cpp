/*
 * Checks running an operation against a time limit on a clock that the tests move. The operation
 * and a timer race; whichever ends first cancels the other, and the caller goes on only when the
 * operation has really returned. The log and the elapsed time show the order of these steps.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/Runtime.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark::runtime;
using namespace std::chrono_literals;

namespace {

struct Fixture : ::testing::Test {
    TestLoop loop;
    std::vector<std::string> log;

    // An operation that takes `d`; with `stubborn` it keeps going for 2 s after cancellation.
    Task<int> operation(Duration d, bool stubborn = false) {
        // A nap cut short by cancellation returns normally, so the code has to ask whether it was
        // cancelled.
        co_await loop.nap(d);
        if (co_await isCancelled()) {
            log.push_back("operation cancelled");
            if (stubborn) {
                auto windDown = [this]() -> Task<> { co_await loop.sleep(2s); };
                // The task is already cancelled, so without the shield this sleep would not last
                // its 2 s.
                co_await shielded(windDown());
                log.push_back("operation ended late");
                co_return 1;
            }
            throw Cancelled{};
        }
        log.push_back("operation done");
        co_return 7;
    }
};

}  // namespace

TEST_F(Fixture, OperationFirstGivesItsValueAndStopsTheTimer) {
    auto body = [&]() -> Task<int> { co_return co_await withDeadline(loop, 5s, operation(1s)); };
    EXPECT_EQ(loop.run(body()), 7);
    EXPECT_EQ(loop.elapsed(), 1s);
    // Had the deadline's timer been left behind, it would still be pending for 5 s.
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(Fixture, TimerFirstThrowsTimedOutOnlyAfterTheOperationHasReturned) {
    bool timedOut = false;
    Duration at{};
    auto body = [&]() -> Task<> {
        try {
            // Cancelled at 3 s, the operation winds down until 5 s and returns 1; that value is
            // dropped in favour of TimedOut.
            co_await withDeadline(loop, 3s, operation(10s, /*stubborn=*/true));
        } catch (const TimedOut&) {
            timedOut = true;
            at = loop.elapsed();
            log.push_back("timed out");
        }
    };
    loop.run(body());
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(at, 5s);  // 3 s deadline + 2 s for the operation to end
    EXPECT_EQ(log, (std::vector<std::string>{"operation cancelled", "operation ended late",
                                             "timed out"}));
}

TEST_F(Fixture, OperationsOwnErrorPassesThrough) {
    // Fails after 1 s, well inside the 5 s limit, so the caller gets this error.
    auto failing = [&]() -> Task<int> {
        co_await loop.sleep(1s);
        throw std::runtime_error("model missing");
    };
    auto body = [&]() -> Task<int> { co_return co_await withDeadline(loop, 5s, failing()); };
    EXPECT_THROW(loop.run(body()), std::runtime_error);
}

TEST_F(Fixture, CancellingTheCallerCancelsBoth) {
    bool cancelled = false;
    auto body = [&]() -> Task<> {
        try {
            co_await withDeadline(loop, 30s, operation(60s));
        } catch (const Cancelled&) {
            cancelled = true;
        }
    };
    auto handle = spawn(loop, body());
    // Lets both timers start; at 2 s neither the 30 s limit nor the 60 s operation is due, so only
    // the cancel can end them.
    loop.advance(2s);
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(loop.pendingTimers(), 0u);  // the deadline's timer is gone too
    EXPECT_EQ(log, std::vector<std::string>{"operation cancelled"});
}

// Operations without a value follow the same rule: 1 s fits within 2 s, 5 s does not. The lambdas
// are named because their coroutines reach the loop through the captures until the run ends.
TEST_F(Fixture, VoidOperations) {
    auto op = [&]() -> Task<> { co_await loop.sleep(1s); };
    auto body = [&]() -> Task<> { co_await withDeadline(loop, 2s, op()); };
    EXPECT_NO_THROW(loop.run(body()));
    auto slow = [&]() -> Task<> { co_await loop.sleep(5s); };
    auto body2 = [&]() -> Task<> { co_await withDeadline(loop, 2s, slow()); };
    EXPECT_THROW(loop.run(body2()), TimedOut);
}
