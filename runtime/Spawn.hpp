#pragma once
// spawn(executor, task): starts a task of its own, with its own cancellation, and returns its
// handle. Handles compare by identity; storing a new handle never cancels the old one.

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/Task.hpp"

namespace lark::runtime {

namespace detail {

struct SpawnState {
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    std::vector<std::pair<std::coroutine_handle<>, Executor*>> waiters;

    void finish(std::exception_ptr e) {
        std::vector<std::pair<std::coroutine_handle<>, Executor*>> toWake;
        {
            std::lock_guard lock(mutex);
            done = true;
            error = std::move(e);
            toWake.swap(waiters);
        }
        for (auto [h, ex] : toWake) {
            if (ex) {
                ex->post([h] { h.resume(); });
            } else {
                h.resume();
            }
        }
    }
};

// The root coroutine of a spawned task: it owns its frame and ends by itself.
struct Detached {
    struct promise_type : PromiseBase {
        Detached get_return_object() {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
Detached runDetached(Task<T> task, std::shared_ptr<SpawnState> state) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    state->finish(error);
}

}  // namespace detail

class TaskHandle {
    struct CompletionAwaiter {
        std::shared_ptr<detail::SpawnState> state;
        bool await_ready() const {
            if (!state) return true;
            std::lock_guard lock(state->mutex);
            return state->done;
        }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            std::lock_guard lock(state->mutex);
            if (state->done) return false;
            state->waiters.emplace_back(h, detail::promiseOf(h).executor);
            return true;
        }
        void await_resume() const noexcept {}
    };

public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::SpawnState> s) : state_(std::move(s)) {}

    void cancel() const {
        if (state_) state_->cancel->cancel();
    }
    bool isCancelled() const { return state_ && state_->cancel->isCancelled(); }
    bool isDone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }
    // The error the task ended with, if any (Cancelled included).
    std::exception_ptr error() const {
        if (!state_) return {};
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }

    explicit operator bool() const { return static_cast<bool>(state_); }
    friend bool operator==(const TaskHandle& a, const TaskHandle& b) {
        return a.state_ == b.state_;
    }

    // co_await handle.completion(): waits until the task has ended (never throws).
    auto completion() const { return CompletionAwaiter{state_}; }

private:
    std::shared_ptr<detail::SpawnState> state_;
};

// Starts `task` on `executor` (posted, never inline) with a cancellation of its own.
template <class T>
TaskHandle spawn(Executor& executor, Task<T> task) {
    auto state = std::make_shared<detail::SpawnState>();
    auto root = detail::runDetached(std::move(task), state);
    auto& p = root.handle.promise();
    p.executor = &executor;
    p.cancel = state->cancel;
    auto h = root.handle;
    executor.post([h] { h.resume(); });
    return TaskHandle(state);
}

}  // namespace lark::runtime
