#pragma once
// Where work runs. An executor takes callbacks from any thread and runs them on its own thread
// (the main executor), on a pool of threads (the worker pool) or one at a time (a SerialWorker).

#include <functional>

namespace lark::runtime {

class Executor {
public:
    virtual ~Executor() = default;

    // Thread-safe: may be called from any thread, including the executor's own.
    virtual void post(std::function<void()> fn) = 0;

    // co_await executor.run(fn): runs fn on this executor and resumes the awaiting task on the
    // executor it was running on. fn may take a CancelToken to learn of cancellation.
    // Defined in Task.hpp.
    template <class F>
    auto run(F fn);
};

}  // namespace lark::runtime
