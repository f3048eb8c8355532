#pragma once
// The main executor and clock of tests. Posted work runs when the test drives the loop; time is
// virtual and moves only through advance(), so no test ever waits on the wall clock for a delay.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "runtime/Clock.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Spawn.hpp"

namespace lark::runtime {

class TestLoop final : public Executor, public Clock {
public:
    TestLoop();
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;

    // Executor
    void post(std::function<void()> fn) override;

    // Clock (virtual)
    TimePoint now() const override;
    WallTime wallNow() const override;
    std::uint64_t schedule(TimePoint at, std::function<void()> fn) override;
    bool cancelTimer(std::uint64_t id) override;

    // Runs posted work until none is left; time does not move. Returns how many callbacks ran.
    std::size_t runUntilIdle();
    // Moves virtual time forward by d, firing due timers in time order (timers that timers create
    // included) and running the work they post.
    void advance(Duration d);
    // Fires the earliest timer (moving time to it); false when no timer is pending.
    bool advanceToNextTimer();
    std::size_t pendingTimers() const;
    // Time passed since the loop was created.
    Duration elapsed() const;

    // For tests with real threads (a ThreadPool): runs posted work, waiting for more on a
    // condition variable, until pred() holds or wallLimit passes. Returns pred().
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds wallLimit = std::chrono::seconds(10));

    // Runs the task to its end on this loop, advancing virtual time from timer to timer while
    // nothing else is left to do. Returns its value or rethrows its error.
    template <class T>
    T run(Task<T> task);

    // A stand-in for the worker pool that runs its jobs on this loop, in order: core tests stay
    // single-threaded and deterministic.
    Executor& pool() { return pool_; }

private:
    struct LoopPool final : Executor {
        explicit LoopPool(TestLoop& l) : loop(l) {}
        void post(std::function<void()> fn) override { loop.post(std::move(fn)); }
        TestLoop& loop;
    };
    std::optional<std::function<void()>> popReady();

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> ready_;
    std::map<std::tuple<TimePoint, std::uint64_t>, std::function<void()>> timers_;
    std::map<std::uint64_t, TimePoint> timerTimes_;
    std::uint64_t nextTimer_ = 1;
    TimePoint start_;
    TimePoint now_;
    WallTime wallStart_;
    LoopPool pool_{*this};
};

template <class T>
T TestLoop::run(Task<T> task) {
    // Shared with the wrapper: when run() gives up on a task, its frame may still end later.
    using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    auto value = std::make_shared<Slot>();
    auto wrapper = [](Task<T> t, std::shared_ptr<Slot> out) -> Task<> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
        } else {
            out->emplace(co_await std::move(t));
        }
    };
    auto handle = spawn(*this, wrapper(std::move(task), value));
    for (;;) {
        runUntilIdle();
        if (handle.isDone()) break;
        if (!advanceToNextTimer()) {
            throw std::logic_error("TestLoop::run: the task waits for something that never comes");
        }
    }
    if (auto e = handle.error()) std::rethrow_exception(e);
    if constexpr (!std::is_void_v<T>) return std::move(**value);
}

}  // namespace lark::runtime
