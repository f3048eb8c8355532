#pragma once
// Every delay of the views: run something once after a while, or again and again, on the
// runtime's main executor and clock. In tests the TestLoop's virtual clock drives it, so a 0.14 s
// swap or a once-a-second redraw is tested with loop.advance() and never by sleeping.
//
// A Scheduled is the handle of one delay: dropping it (or cancel()) cancels what has not run.
//
//     Scheduler scheduler(model.runtime());
//     swap_ = scheduler.after(runtime::seconds(0.14), [this] { finishMorph(); });
//     tick_ = scheduler.every(runtime::seconds(1), [this] { update(); });

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/Runtime.hpp"

namespace lark::ui {

class Scheduled {
public:
    Scheduled() = default;
    Scheduled(Scheduled&&) noexcept = default;
    Scheduled& operator=(Scheduled&& other) noexcept;
    Scheduled(const Scheduled&) = delete;
    Scheduled& operator=(const Scheduled&) = delete;
    ~Scheduled() { cancel(); }

    void cancel();
    // True while it may still run (a repeating one until cancelled).
    bool pending() const;

    struct State;

private:
    friend class Scheduler;
    explicit Scheduled(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class Scheduler {
public:
    explicit Scheduler(runtime::Runtime runtime) : runtime_(runtime) {}

    // Runs fn once, `delay` from now, on the main executor.
    [[nodiscard]] Scheduled after(runtime::Duration delay, std::function<void()> fn);
    // Runs fn every `interval`, the first time one interval from now, until cancelled.
    [[nodiscard]] Scheduled every(runtime::Duration interval, std::function<void()> fn);

private:
    runtime::Runtime runtime_;
};

}  // namespace lark::ui
