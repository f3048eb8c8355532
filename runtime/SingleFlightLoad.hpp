#pragma once
// SingleFlightLoad<T>: a value loaded on demand and kept until it is unloaded — an engine's model.
//
// - At most one load runs at a time. It runs as a task of its own, so a caller that stops waiting
//   never stops it for the others; callers that find it running wait for that same load.
// - A failed load fails every caller waiting for it; the next call tries again.
// - A caller whose own task is cancelled stops waiting at once, with Cancelled. The load goes on,
//   and what it loads is kept for the next call.
// - unload() drops the value and cuts the load in flight (its task is cancelled). The callers
//   that waited for the cut load end with Cancelled once that load has ended, whatever it
//   produced (a value loaded despite the cut is dropped). A call that comes after the unload
//   waits for the cut load to end and then loads afresh, so two loads never run side by side.
// - get() fails with Cancelled whenever an unload came after the call began.
//
// It belongs to one executor, its owner's serial worker (`home`): get(), loaded() and unload()
// run there, and so does the settling of each load. The load itself may move wherever it likes.
// The loader returns a fresh task at every call; let it call a member coroutine of the owner
// (`[this] { return loadModel(); }`) rather than be a coroutine lambda with captures, whose
// closure would be gone while the task runs.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/Spawn.hpp"
#include "runtime/WaitQueue.hpp"

namespace lark::runtime {

template <class T>
class SingleFlightLoad {
public:
    using Loader = std::function<Task<T>()>;

    SingleFlightLoad(Executor& home, Loader load) : home_(home), load_(std::move(load)) {}
    // Cuts a load in flight. Destroy it only once no load resumes on `home` any more.
    ~SingleFlightLoad() {
        if (flight_) flight_->task.cancel();
    }
    SingleFlightLoad(const SingleFlightLoad&) = delete;
    SingleFlightLoad& operator=(const SingleFlightLoad&) = delete;

    // The loaded value, loading it first when needed.
    Task<T> get() {
        const auto noted = unloads_;
        for (;;) {
            if (value_) co_return *value_;
            if (!flight_) launch();
            const auto flight = flight_;
            co_await flight->landed.wait();
            if (unloads_ != noted) throw Cancelled{};
            if (flight->error) std::rethrow_exception(flight->error);
            if (flight->value) co_return *flight->value;
            // a load cut before this call began: this call loads afresh
        }
    }

    // The value when it is loaded; none while it loads or after an unload.
    const std::optional<T>& loaded() const { return value_; }
    // Whether a load runs (one that was cut included, until it has ended).
    bool isLoading() const { return flight_ != nullptr; }

    // Drops the value and cuts the load in flight; waits for nothing.
    void unload() {
        ++unloads_;
        value_.reset();
        if (flight_ && !flight_->cut) {
            flight_->cut = true;
            flight_->task.cancel();
        }
    }

private:
    // One load and the callers waiting for it. Its outcome is kept only when it was not cut.
    struct Flight {
        TaskHandle task;
        bool cut = false;
        std::optional<T> value;
        std::exception_ptr error;
        WaitQueue<> landed;
    };

    void launch() {
        flight_ = std::make_shared<Flight>();
        flight_->task = spawn(home_, fly(flight_));
    }

    Task<> fly(std::shared_ptr<Flight> flight) {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(co_await load_());
        } catch (...) {
            error = std::current_exception();
        }
        land(*flight, std::move(value), std::move(error));  // back on home
    }

    void land(Flight& flight, std::optional<T> value, std::exception_ptr error) {
        if (flight_.get() == &flight) flight_.reset();
        if (!flight.cut) {
            if (error) {
                flight.error = std::move(error);
            } else {
                value_ = value;
                flight.value = std::move(value);
            }
        }
        flight.landed.wakeAll();
    }

    Executor& home_;
    Loader load_;
    std::optional<T> value_;
    std::shared_ptr<Flight> flight_;
    std::uint64_t unloads_ = 0;
};

}  // namespace lark::runtime
