/*
 * Callbacks wait in a mutex-guarded list until cancel() takes them all or remove() erases one.
 * Once the flag is set, add() refuses new ones. onCancel() then runs the function itself, on the
 * caller's thread.
 */
#include "runtime/Cancellation.hpp"

namespace lark::runtime {

void CancelState::cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> toRun;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        toRun.swap(callbacks_);
    }
    // Runs outside the lock, so a callback may call add() or remove() on this state without
    // deadlock.
    for (auto& [id, fn] : toRun) fn();
}

std::optional<std::uint64_t> CancelState::add(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (cancelled_.load(std::memory_order_acquire)) return std::nullopt;
    const auto id = nextId_++;
    callbacks_.emplace_back(id, std::move(fn));
    return id;
}

void CancelState::remove(std::uint64_t id) {
    std::function<void()> doomed;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == id) {
            doomed = std::move(it->second);
            callbacks_.erase(it);
            break;
        }
    }
}

CancelRegistration CancelToken::onCancel(std::function<void()> fn) const {
    if (!state_) return {};
    // add() gets a copy, so fn is still callable below when it is refused.
    if (auto id = state_->add(fn)) return CancelRegistration(state_, *id);
    fn();
    return {};
}

}  // namespace lark::runtime
