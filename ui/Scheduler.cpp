/*
 * Runs callbacks on the main executor after a delay, once or repeatedly. Both factory calls take
 * the current time as the start and arm a clock timer; when that goes off it posts to the main
 * executor, which fires the callback. The handle owns the shared state while timers and posted
 * work hold it only weakly, so dropping the handle stops what has not run.
 */
#include "ui/Scheduler.hpp"

#include <mutex>

namespace lark::ui {

struct Scheduled::State : std::enable_shared_from_this<Scheduled::State> {
    State(runtime::Runtime rt, runtime::Duration i, bool r, std::function<void()> f)
        : runtime(rt), interval(i), repeats(r), fn(std::move(f)) {}

    runtime::Runtime runtime;
    runtime::Duration interval;
    bool repeats;
    std::function<void()> fn;
    runtime::TimePoint due;
    // The clock may fire on a thread of its own: the timer id and the flag are guarded.
    std::mutex mutex;
    std::uint64_t timer = 0;
    bool live = true;

    void arm() {
        std::weak_ptr<State> weak = weak_from_this();
        // Counts from the previous due time, not from now, so lateness does not add up: with a 1 s
        // interval started at 0, a tick run at 1.2 is followed by one due at 2.
        due += interval;
        std::lock_guard lock(mutex);
        if (!live) return;
        timer = runtime.clock.schedule(due, [weak] {
            if (auto s = weak.lock()) s->runtime.main.post([weak] {
                    if (auto state = weak.lock()) state->fire();
                });
        });
    }
    void fire() {
        {
            std::lock_guard lock(mutex);
            if (!live) return;
            if (!repeats) live = false;
        }
        // fn may cancel this very delay (or drop its handle): keep the state alive meanwhile.
        auto keep = shared_from_this();
        auto fnCopy = fn;
        // Rearmed before the callback runs, so that a cancel inside it finds the new timer and
        // ends the repetition.
        if (repeats) arm();
        fnCopy();
    }
    void cancel() {
        std::lock_guard lock(mutex);
        if (!live) return;
        live = false;
        runtime.clock.cancelTimer(timer);
    }
};

Scheduled& Scheduled::operator=(Scheduled&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Scheduled::cancel() {
    if (auto s = std::exchange(state_, nullptr)) s->cancel();
}

bool Scheduled::pending() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

Scheduled Scheduler::after(runtime::Duration delay, std::function<void()> fn) {
    auto state = std::make_shared<Scheduled::State>(runtime_, delay, false, std::move(fn));
    state->due = runtime_.clock.now();
    state->arm();
    return Scheduled(state);
}

Scheduled Scheduler::every(runtime::Duration interval, std::function<void()> fn) {
    // With a zero or negative interval the due time would never move forward.
    if (interval <= runtime::Duration::zero()) interval = runtime::seconds(1.0 / 60.0);
    auto state = std::make_shared<Scheduled::State>(runtime_, interval, true, std::move(fn));
    state->due = runtime_.clock.now();
    state->arm();
    return Scheduled(state);
}

}  // namespace lark::ui
