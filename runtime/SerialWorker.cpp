#include "runtime/SerialWorker.hpp"

namespace lark::runtime {

void SerialWorker::post(std::function<void()> fn) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        if (!scheduled_) {
            scheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) base_.post([this] { drain(); });
}

void SerialWorker::drain() {
    // One step at a time; after a batch the worker hands its thread back so that a busy engine
    // cannot starve the rest of the pool.
    for (int i = 0; i < 64; ++i) {
        std::function<void()> step;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                scheduled_ = false;
                return;
            }
            step = std::move(queue_.front());
            queue_.pop_front();
        }
        step();
    }
    base_.post([this] { drain(); });
}

}  // namespace lark::runtime
