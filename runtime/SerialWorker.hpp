#pragma once
// A strand on another executor: what is posted to it runs one callback at a time, in order. An
// engine's request enters its worker with `co_await worker.enter()`; every co_await inside gives
// the worker up, so a second request can run while the first waits — like an actor.

#include <deque>
#include <functional>
#include <mutex>

#include "runtime/Task.hpp"

namespace lark::runtime {

class SerialWorker final : public Executor {
public:
    explicit SerialWorker(Executor& base) : base_(base) {}
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> fn) override;

    // co_await worker.enter(): the rest of the current task runs on this worker.
    auto enter() { return switchTo(*this); }

private:
    void drain();

    Executor& base_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

}  // namespace lark::runtime
