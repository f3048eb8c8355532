#pragma once
// withDeadline(clock, d, op): the operation races a timer. The first to finish wins and the other
// is cancelled; it returns only after the operation has ended. When the timer wins the result is
// TimedOut, whatever the operation did after being cancelled. Cancelling the caller cancels both.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

#include "runtime/Clock.hpp"

namespace lark::runtime {

struct TimedOut : std::exception {
    const char* what() const noexcept override { return "timed out"; }
};

template <class T>
Task<T> withDeadline(Clock& clock, Duration limit, Task<T> op) {
    const CancelToken caller = co_await currentToken();
    auto inner = std::make_shared<CancelState>();
    CancelRegistration link = caller.onCancel([inner] { inner->cancel(); });

    enum : int { racing, operationWon, timerWon };
    auto winner = std::make_shared<std::atomic<int>>(racing);
    const auto timer = clock.schedule(clock.now() + limit, [inner, winner] {
        int expected = racing;
        if (winner->compare_exchange_strong(expected, timerWon)) inner->cancel();
    });

    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op).withCancellation(inner);
        } else {
            value.emplace(co_await std::move(op).withCancellation(inner));
        }
    } catch (...) {
        error = std::current_exception();
    }
    int expected = racing;
    winner->compare_exchange_strong(expected, operationWon);
    clock.cancelTimer(timer);
    link.reset();

    if (winner->load() == timerWon) throw TimedOut{};
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace lark::runtime
