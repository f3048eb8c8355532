#pragma once
// Time. Every delay, deadline and loop of the system waits on a Clock: the real one in the
// application, the TestLoop's virtual one in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/Task.hpp"

namespace lark::runtime {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Seconds as a Duration: seconds(0.35).
constexpr Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time, for every interval the system measures.
    virtual TimePoint now() const = 0;
    // The calendar date and time, for what is stored (history dates, meeting start).
    virtual WallTime wallNow() const = 0;

    // Runs fn once at `at` (on the clock's own thread); returns an id for cancelTimer.
    virtual std::uint64_t schedule(TimePoint at, std::function<void()> fn) = 0;
    // True when the timer was removed before it fired.
    virtual bool cancelTimer(std::uint64_t id) = 0;

    // co_await clock.sleep(d): waits d; throws Cancelled when the task is or gets cancelled.
    auto sleep(Duration d);
    // co_await clock.nap(d): waits d, or less when the task is cancelled; never throws.
    auto nap(Duration d);

private:
    template <bool Throws>
    auto wait(Duration d);
};

namespace detail {
struct SleepState {
    std::mutex mutex;
    bool done = false;
    bool byCancel = false;
    std::coroutine_handle<> handle;
    Executor* executor = nullptr;
    std::uint64_t timer = 0;

    void fire(bool cancelled) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            byCancel = cancelled;
        }
        auto h = handle;
        if (executor) {
            executor->post([h] { h.resume(); });
        } else {
            h.resume();
        }
    }
};
}  // namespace detail

namespace detail {
template <bool Throws>
struct WaitAwaiter {
    Clock* clock;
    Duration d;
    bool cancelledEarly = false;
    std::shared_ptr<SleepState> state;
    CancelRegistration registration;

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        auto& p = promiseOf(h);
        if (p.cancel && p.cancel->isCancelled()) {
            cancelledEarly = true;
            return false;
        }
        if (d <= Duration::zero()) return false;
        // Once the timer or a cancellation has resumed the task, this awaiter may be gone: what
        // runs after the lock below uses locals only.
        auto s = std::make_shared<SleepState>();
        state = s;
        s->handle = h;
        s->executor = p.executor;
        Clock* c = clock;
        bool cancelledMeanwhile = false;
        {
            std::lock_guard lock(s->mutex);
            s->timer = c->schedule(c->now() + d, [s] { s->fire(false); });
            if (p.cancel) {
                auto id = p.cancel->add([s, c] {
                    if (c->cancelTimer(s->timer)) s->fire(true);
                });
                if (id) {
                    registration = CancelRegistration(p.cancel, *id);
                } else {
                    cancelledMeanwhile = true;
                }
            }
        }
        if (cancelledMeanwhile && c->cancelTimer(s->timer)) s->fire(true);
        return true;
    }
    void await_resume() {
        registration.reset();
        const bool cancelled = cancelledEarly || (state && state->byCancel);
        if constexpr (Throws) {
            if (cancelled) throw Cancelled{};
        }
    }
};
}  // namespace detail

template <bool Throws>
auto Clock::wait(Duration d) {
    return detail::WaitAwaiter<Throws>{this, d};
}

inline auto Clock::sleep(Duration d) { return wait<true>(d); }
inline auto Clock::nap(Duration d) { return wait<false>(d); }

}  // namespace lark::runtime
