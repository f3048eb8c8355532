#pragma once
// WaitQueue<T>: tasks that wait for what another task does — a model that is loading, their turn
// at a pipeline that takes one request at a time. co_await queue.wait() suspends the current task
// until a wake-up answers it with a value or a failure; the task resumes on its own executor.
// A waiter whose task is cancelled stops waiting at once, with Cancelled, and the others go on
// waiting: exactly one of a wake-up and the cancellation answers each waiter.
//
// The queue belongs to one executor (its owner's serial worker): wait(), the wake-ups and the
// failures run on it. A waiter's cancellation may come from any thread.

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include "runtime/Completion.hpp"

namespace lark::runtime {

template <class T = void>
class WaitQueue {
    struct Waiter {
        explicit Waiter(Resolver<T> r) : resolver(std::move(r)) {}
        Resolver<T> resolver;
        std::atomic<bool> answered{false};
        bool claim() { return !answered.exchange(true); }
    };

public:
    // Returns what wakes this task; throws what fails it, or Cancelled.
    Task<T> wait() {
        const auto token = co_await currentToken();
        token.throwIfCancelled();
        CancelRegistration registration;
        co_return co_await awaitCompletion<T>([&](Resolver<T> resolver) {
            auto waiter = std::make_shared<Waiter>(std::move(resolver));
            waiting_.push_back(waiter);
            registration = token.onCancel([waiter] {
                if (waiter->claim()) waiter->resolver.reject(std::make_exception_ptr(Cancelled{}));
            });
        });
    }

    // Wakes the task that has waited longest; false when none waits any more.
    template <class... U>
    bool wakeOne(const U&... value) {
        while (!waiting_.empty()) {
            auto waiter = std::move(waiting_.front());
            waiting_.pop_front();
            if (waiter->claim()) {
                waiter->resolver.resolve(value...);
                return true;
            }
        }
        return false;
    }

    template <class... U>
    void wakeAll(const U&... value) {
        while (wakeOne(value...)) {
        }
    }

    void failAll(const std::exception_ptr& error) {
        for (auto& waiter : std::exchange(waiting_, {})) {
            if (waiter->claim()) waiter->resolver.reject(error);
        }
    }

private:
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace lark::runtime
