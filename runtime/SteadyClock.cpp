/*
 * A single thread sleeps until the earliest timer is due, then runs its callback on itself.
 * Callers on other threads edit both timer maps under mutex_. schedule() and the destructor wake
 * the sleeper so that it looks again.
 */
#include "runtime/SteadyClock.hpp"

namespace lark::runtime {

SteadyClock::SteadyClock() : thread_([this] { loop(); }) {}

SteadyClock::~SteadyClock() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::uint64_t SteadyClock::schedule(TimePoint at, std::function<void()> fn) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        timers_.emplace(std::make_tuple(at, id), std::move(fn));
        times_.emplace(id, at);
    }
    changed_.notify_all();
    return id;
}

bool SteadyClock::cancelTimer(std::uint64_t id) {
    // Declared before the lock, so it is destroyed after the unlock: a captured object whose
    // destructor calls this clock would otherwise block on mutex_.
    std::function<void()> doomed;
    std::lock_guard lock(mutex_);
    auto it = times_.find(id);
    if (it == times_.end()) return false;
    auto t = timers_.find(std::make_tuple(it->second, id));
    doomed = std::move(t->second);
    timers_.erase(t);
    times_.erase(it);
    return true;
}

void SteadyClock::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timers_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto it = timers_.begin();
        const auto at = std::get<0>(it->first);
        if (std::chrono::steady_clock::now() < at) {
            changed_.wait_until(lock, at);
            continue;
        }
        auto fn = std::move(it->second);
        times_.erase(std::get<1>(it->first));
        timers_.erase(it);
        // Unlocked so that the callback can schedule or cancel timers; its entries are gone, so
        // cancelTimer() already returns false for it.
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace lark::runtime
