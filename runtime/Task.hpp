#pragma once
// Task<T>: a lazy coroutine. `co_await task` starts it on the awaiting task's executor, with the
// awaiting task's cancellation, and returns its value or rethrows its error. A task that moves to
// another executor (a SerialWorker, say) resumes its awaiter on the awaiter's own executor.
//
// Compiler pitfall (g++ 12): an aggregate temporary created inside a co_await expression — a
// lambda that captures by value, a braced struct holding strings — is destroyed twice. Bind it
// to a local first: `auto job = [url] {...}; co_await pool.run(std::move(job));`.
// scripts/check-coroutines flags the lambda form.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/Cancellation.hpp"
#include "runtime/Executor.hpp"

namespace lark::runtime {

namespace detail {

// What every coroutine of ours carries: where it runs now, the cancellation it shares with its
// awaiter, and whom to resume when it ends.
struct PromiseBase {
    Executor* executor = nullptr;
    std::shared_ptr<CancelState> cancel;
    std::coroutine_handle<> continuation;
    Executor* continuationExecutor = nullptr;
    std::exception_ptr error;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            PromiseBase& p = h.promise();
            auto next = p.continuation;
            if (!next) return std::noop_coroutine();
            Executor* target = p.continuationExecutor;
            if (target && target != p.executor) {
                target->post([next] { next.resume(); });
                return std::noop_coroutine();
            }
            return next;
        }
        void await_resume() const noexcept {}
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct ValueHolder {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};
template <>
struct ValueHolder<void> {
    void return_void() noexcept {}
    void take() {}
};

// Awaitables of this runtime reach the awaiting promise through its handle; every coroutine
// type here derives from PromiseBase.
template <class P>
PromiseBase& promiseOf(std::coroutine_handle<P> h) {
    static_assert(std::is_base_of_v<PromiseBase, P>, "await this inside a lark::runtime::Task");
    return h.promise();
}

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase, detail::ValueHolder<T> {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    explicit operator bool() const { return static_cast<bool>(h_); }

    struct Awaiter {
        Handle child;
        std::shared_ptr<CancelState> cancelOverride;
        bool overrideCancel = false;

        bool await_ready() const noexcept { return !child || child.done(); }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
            detail::PromiseBase& pp = detail::promiseOf(parent);
            auto& cp = child.promise();
            cp.continuation = parent;
            cp.continuationExecutor = pp.executor;
            cp.executor = pp.executor;
            cp.cancel = overrideCancel ? cancelOverride : pp.cancel;
            return child;
        }
        T await_resume() {
            auto& cp = child.promise();
            if (cp.error) std::rethrow_exception(cp.error);
            return cp.take();
        }
    };

    Awaiter operator co_await() && { return Awaiter{h_, nullptr, false}; }

    // Awaits the task under another cancellation state (a deadline's, or none to shield it).
    Awaiter withCancellation(std::shared_ptr<CancelState> state) && {
        return Awaiter{h_, std::move(state), true};
    }

    Handle release() { return std::exchange(h_, {}); }

private:
    Handle h_;
};

// --- small awaitables that read the awaiting task's context -------------------------------------

namespace detail {
template <class R, class F>
struct ContextAwaiter {
    F read;
    R result{};
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        result = read(promiseOf(h));
        return false;
    }
    R await_resume() { return std::move(result); }
};
template <class R, class F>
ContextAwaiter<R, F> contextAwaiter(F f) {
    return ContextAwaiter<R, F>{std::move(f)};
}
}  // namespace detail

namespace detail {
struct ThrowIfCancelledAwaiter {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        auto& p = promiseOf(h);
        cancelled = p.cancel && p.cancel->isCancelled();
        return false;
    }
    void await_resume() const {
        if (cancelled) throw Cancelled{};
    }
};
struct SwitchAwaiter {
    Executor* target;
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
        promiseOf(h).executor = target;
        target->post([h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};
}  // namespace detail

// co_await throwIfCancelled(): throws Cancelled when the current task is cancelled.
inline detail::ThrowIfCancelledAwaiter throwIfCancelled() { return {}; }

// co_await isCancelled(): whether the current task is cancelled.
inline auto isCancelled() {
    return detail::contextAwaiter<bool>(
        [](detail::PromiseBase& p) { return p.cancel && p.cancel->isCancelled(); });
}

// co_await currentToken(): the current task's cancellation, for blocking code and adapters.
inline auto currentToken() {
    return detail::contextAwaiter<CancelToken>(
        [](detail::PromiseBase& p) { return CancelToken(p.cancel); });
}

// co_await currentExecutor(): the executor the current task runs on.
inline auto currentExecutor() {
    return detail::contextAwaiter<Executor*>([](detail::PromiseBase& p) { return p.executor; });
}

// co_await switchTo(executor): the rest of the current task runs on `executor`.
inline detail::SwitchAwaiter switchTo(Executor& target) { return detail::SwitchAwaiter{&target}; }

// Awaits `task` with no cancellation at all: for work that must finish once begun.
template <class T>
Task<T> shielded(Task<T> task) {
    co_return co_await std::move(task).withCancellation(nullptr);
}

// --- Executor::run -------------------------------------------------------------------------------

namespace detail {
template <class F>
auto invokeJob(F& fn, const CancelToken& token) {
    if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
        return fn(token);
    } else {
        return fn();
    }
}
template <class F>
using JobResult = decltype(invokeJob(std::declval<F&>(), std::declval<const CancelToken&>()));
}  // namespace detail

namespace detail {
template <class F, class R>
struct RunAwaiter {
    Executor* target;
    F fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;

    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
        auto& p = promiseOf(h);
        Executor* back = p.executor;
        CancelToken token(p.cancel);
        // Once the job has posted the resumption, this awaiter may be gone: touch nothing after.
        target->post([this, h, back, token] {
            try {
                if constexpr (std::is_void_v<R>) {
                    invokeJob(fn, token);
                } else {
                    result.emplace(invokeJob(fn, token));
                }
            } catch (...) {
                error = std::current_exception();
            }
            if (back) {
                back->post([h] { h.resume(); });
            } else {
                h.resume();
            }
        });
    }
    R await_resume() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
};
}  // namespace detail

template <class F>
auto Executor::run(F fn) {
    return detail::RunAwaiter<F, detail::JobResult<F>>{this, std::move(fn)};
}

}  // namespace lark::runtime
