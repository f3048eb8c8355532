#pragma once
// Cooperative cancellation. A spawned task owns a CancelState; everything it awaits shares it, so
// cancelling the task reaches the sleep, the worker-pool job or the nested task it waits for.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lark::runtime {

// The cancellation error: what a cancelled wait or request ends with.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

class CancelState {
public:
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Marks the state cancelled and runs every registered callback once, on this thread.
    void cancel();

    // Registers a callback; returns nothing (and does not call it) when already cancelled.
    std::optional<std::uint64_t> add(std::function<void()> fn);
    void remove(std::uint64_t id);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

// Removes its callback when destroyed.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(std::shared_ptr<CancelState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    CancelRegistration(CancelRegistration&& o) noexcept
        : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    CancelRegistration& operator=(CancelRegistration&& o) noexcept {
        if (this != &o) {
            reset();
            state_ = std::move(o.state_);
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { reset(); }
    void reset() {
        if (state_ && id_) state_->remove(id_);
        state_.reset();
        id_ = 0;
    }

private:
    std::shared_ptr<CancelState> state_;
    std::uint64_t id_ = 0;
};

// What a blocking job or an adapter sees of its task's cancellation.
class CancelToken {
public:
    CancelToken() = default;
    explicit CancelToken(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}

    bool isCancelled() const { return state_ && state_->isCancelled(); }
    void throwIfCancelled() const {
        if (isCancelled()) throw Cancelled{};
    }
    // Calls fn when the task is cancelled (at once, on this thread, when it already is). The
    // callback is removed when the registration is destroyed.
    [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

    const std::shared_ptr<CancelState>& state() const { return state_; }

private:
    std::shared_ptr<CancelState> state_;
};

}  // namespace lark::runtime
