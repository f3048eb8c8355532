#pragma once
// withDeadline(clock, d, op): the operation races a timer. The first to finish wins and the other
// is cancelled; it returns only after the operation has ended. When the timer wins the result is
// TimedOut, whatever the operation did after being cancelled. Cancelling the caller cancels both.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "runtime/Clock.hpp"

namespace lark::runtime {

struct TimedOut : std::exception {
    const char* what() const noexcept override { return "timed out"; }
};

namespace detail {

// The race itself, kept out of the coroutines below (g++ 12 is fragile with state like this
// inside coroutine bodies).
class DeadlineRace {
public:
    DeadlineRace(Clock& clock, Duration limit, const CancelToken& caller);
    DeadlineRace(const DeadlineRace&) = delete;
    DeadlineRace& operator=(const DeadlineRace&) = delete;
    ~DeadlineRace();

    // The cancellation the operation runs under: cancelled by the timer or by the caller.
    const std::shared_ptr<CancelState>& inner() const { return inner_; }
    // Called once the operation has ended: stops the timer; throws TimedOut when it had won.
    void finish();

private:
    Clock& clock_;
    std::shared_ptr<CancelState> inner_;
    std::shared_ptr<std::atomic<int>> winner_;
    std::uint64_t timer_ = 0;
    CancelRegistration link_;
    bool finished_ = false;
};

}  // namespace detail

template <class T>
Task<T> withDeadline(Clock& clock, Duration limit, Task<T> op) {
    const CancelToken caller = co_await currentToken();
    detail::DeadlineRace race(clock, limit, caller);
    std::optional<T> value;
    std::exception_ptr error;
    try {
        value.emplace(co_await std::move(op).withCancellation(race.inner()));
    } catch (...) {
        error = std::current_exception();
    }
    race.finish();
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
}

inline Task<> withDeadline(Clock& clock, Duration limit, Task<> op) {
    const CancelToken caller = co_await currentToken();
    detail::DeadlineRace race(clock, limit, caller);
    std::exception_ptr error;
    try {
        co_await std::move(op).withCancellation(race.inner());
    } catch (...) {
        error = std::current_exception();
    }
    race.finish();
    if (error) std::rethrow_exception(error);
}

}  // namespace lark::runtime
