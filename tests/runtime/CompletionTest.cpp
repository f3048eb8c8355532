/*
 * Checks the bridge from callback-style answers to coroutines: a resolver may be answered from
 * another thread or at once, and the waiting coroutine goes on where it was started. It also
 * checks that work posted from another thread runs on the loop's thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/Completion.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark::runtime;

TEST(Completion, AnswerFromAnotherThreadResumesOnTheCallersExecutor) {
    TestLoop loop;
    const auto loopThread = std::this_thread::get_id();
    std::thread answerer;
    std::thread::id resumedOn;
    bool granted = false;
    auto body = [&]() -> Task<> {
        granted = co_await awaitCompletion<bool>([&](Resolver<bool> r) {
            // The resolver is captured by copy, because the starting callback returns while the
            // thread may still be running.
            answerer = std::thread([r] { r.resolve(true); });
        });
        resumedOn = std::this_thread::get_id();
    };
    auto h = spawn(loop, body());
    // Waits for a condition, since the answer arrives in the thread's own time.
    ASSERT_TRUE(loop.runUntil([&] { return h.isDone(); }));
    answerer.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(resumedOn, loopThread);
}

TEST(Completion, FirstAnswerWinsAndErrorsAreRethrown) {
    TestLoop loop;
    auto body = [&]() -> Task<int> {
        co_return co_await awaitCompletion<int>([](Resolver<int> r) {
            // Both answers come before the callback has returned. The rejection is first, so the 3
            // is ignored.
            r.reject(std::make_exception_ptr(std::runtime_error("denied")));
            r.resolve(3);
        });
    };
    EXPECT_THROW(loop.run(body()), std::runtime_error);
}

TEST(Completion, PostFromAnyThreadRunsOnTheLoop) {
    TestLoop loop;
    const auto loopThread = std::this_thread::get_id();
    std::thread::id ranOn;
    bool ran = false;
    std::thread t([&] { loop.post([&] { ranOn = std::this_thread::get_id(); ran = true; }); });
    // Joining first guarantees that the work is queued before the loop runs.
    t.join();
    loop.runUntilIdle();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, loopThread);
}
