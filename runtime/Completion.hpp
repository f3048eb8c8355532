#pragma once
// Bridges a completion-handler API into a task: co_await awaitCompletion<T>(start) calls
// start(resolver) on the current executor; whoever holds the resolver answers once, from any
// thread, and the task resumes on its own executor.

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "runtime/Task.hpp"

namespace lark::runtime {

namespace detail {
template <class T>
struct CompletionState {
    std::mutex mutex;
    bool answered = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    std::coroutine_handle<> handle;
    Executor* executor = nullptr;

    void wake() {
        if (executor) {
            auto h = handle;
            executor->post([h] { h.resume(); });
        } else {
            handle.resume();
        }
    }
};
}  // namespace detail

template <class T>
class Resolver {
public:
    explicit Resolver(std::shared_ptr<detail::CompletionState<T>> s) : state_(std::move(s)) {}

    template <class... U>
    void resolve(U&&... v) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->answered) return;
            state_->answered = true;
            if constexpr (!std::is_void_v<T>) state_->value.emplace(std::forward<U>(v)...);
        }
        state_->wake();
    }
    void reject(std::exception_ptr e) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->answered) return;
            state_->answered = true;
            state_->error = std::move(e);
        }
        state_->wake();
    }

private:
    std::shared_ptr<detail::CompletionState<T>> state_;
};

namespace detail {
template <class T, class Start>
struct CompletionAwaiter {
    Start start;
    std::shared_ptr<CompletionState<T>> state = std::make_shared<CompletionState<T>>();
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
        state->handle = h;
        state->executor = promiseOf(h).executor;
        // The awaiter may be gone as soon as the resolver answers: touch nothing of it after.
        auto s = state;
        auto fn = std::move(start);
        fn(Resolver<T>(s));
    }
    T await_resume() {
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
};
}  // namespace detail

template <class T, class Start>
auto awaitCompletion(Start start) {
    return detail::CompletionAwaiter<T, Start>{std::move(start)};
}

}  // namespace lark::runtime
