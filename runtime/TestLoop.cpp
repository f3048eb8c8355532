/*
 * Keeps posted callbacks in a queue and timers in maps ordered by virtual time, and runs both on
 * whichever thread drives the loop. Other threads may post, so the state sits behind mutex_, which
 * is released before a callback runs. Each fired timer is followed by a full drain of the queue,
 * so its consequences settle before time moves again.
 */
#include "runtime/TestLoop.hpp"

namespace lark::runtime {

TestLoop::TestLoop()
    : start_(TimePoint{} + std::chrono::hours(1)),
      now_(start_),
      // a fixed date, so what tests store is repeatable: 2026-01-01T00:00:00Z
      wallStart_(WallTime{} + std::chrono::seconds(1767225600)) {}

void TestLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(fn));
    }
    posted_.notify_all();
}

TimePoint TestLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

WallTime TestLoop::wallNow() const {
    std::lock_guard lock(mutex_);
    // The calendar follows virtual time: after advance(90s) on a new loop this is wallStart_ plus
    // 90 seconds.
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

Duration TestLoop::elapsed() const {
    std::lock_guard lock(mutex_);
    return now_ - start_;
}

std::uint64_t TestLoop::schedule(TimePoint at, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    const auto id = nextTimer_++;
    timers_.emplace(std::make_tuple(at, id), std::move(fn));
    timerTimes_.emplace(id, at);
    return id;
}

bool TestLoop::cancelTimer(std::uint64_t id) {
    std::function<void()> doomed;
    std::lock_guard lock(mutex_);
    auto it = timerTimes_.find(id);
    if (it == timerTimes_.end()) return false;
    auto t = timers_.find(std::make_tuple(it->second, id));
    doomed = std::move(t->second);
    timers_.erase(t);
    timerTimes_.erase(it);
    return true;
}

std::size_t TestLoop::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::optional<std::function<void()>> TestLoop::popReady() {
    std::lock_guard lock(mutex_);
    if (ready_.empty()) return std::nullopt;
    auto fn = std::move(ready_.front());
    ready_.pop_front();
    return fn;
}

// Work posted by a callback joins the same drain and the count, so callbacks that keep reposting
// themselves never let this return.
std::size_t TestLoop::runUntilIdle() {
    std::size_t count = 0;
    while (auto fn = popReady()) {
        (*fn)();
        ++count;
    }
    return count;
}

// Fires the timer ahead of work already posted; drain the queue first, as run() does, when that
// order matters.
bool TestLoop::advanceToNextTimer() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (timers_.empty()) return false;
        auto it = timers_.begin();
        const auto [at, id] = it->first;
        // A timer set for a past time fires without turning the clock back.
        if (at > now_) now_ = at;
        fn = std::move(it->second);
        timers_.erase(it);
        timerTimes_.erase(id);
    }
    fn();
    runUntilIdle();
    return true;
}

void TestLoop::advance(Duration d) {
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + d;
    }
    // Work already posted may schedule timers that fall within d, so it runs before the first look
    // at the map.
    runUntilIdle();
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty()) break;
            auto it = timers_.begin();
            const auto [at, id] = it->first;
            // With timers at 3 s and 11 s, advance(10s) from 0 fires the first at 3 and leaves the
            // second pending; the clock ends at 10.
            if (at > target) break;
            if (at > now_) now_ = at;
            fn = std::move(it->second);
            timers_.erase(it);
            timerTimes_.erase(id);
        }
        fn();
        runUntilIdle();
    }
    {
        std::lock_guard lock(mutex_);
        if (target > now_) now_ = target;
    }
    runUntilIdle();
}

bool TestLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds wallLimit) {
    const auto deadline = std::chrono::steady_clock::now() + wallLimit;
    for (;;) {
        runUntilIdle();
        if (pred()) return true;
        std::unique_lock lock(mutex_);
        // Checked under the lock that wait_until releases: a post that arrived after the drain is
        // seen here, and a later one wakes the wait.
        if (!ready_.empty()) continue;
        if (posted_.wait_until(lock, deadline) == std::cv_status::timeout && ready_.empty()) {
            lock.unlock();
            runUntilIdle();
            return pred();
        }
    }
}

}  // namespace lark::runtime
