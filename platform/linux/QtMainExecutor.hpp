#pragma once
// The application's main executor and clock, bound to Qt's event loop: what is posted, from any
// thread, runs on the thread of the event loop in the order posted; timers fire there too.

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/Executor.hpp"

namespace lark::linux_ {

class QtMainExecutor final : public QObject, public runtime::Executor, public runtime::Clock {
public:
    // Must be made on the thread that runs Qt's event loop, after the application object.
    QtMainExecutor();
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    // Executor: thread-safe.
    void post(std::function<void()> fn) override;

    // Clock: real time; timers are kept here and fired by Qt's loop on the main thread.
    runtime::TimePoint now() const override;
    runtime::WallTime wallNow() const override;
    std::uint64_t schedule(runtime::TimePoint at, std::function<void()> fn) override;
    bool cancelTimer(std::uint64_t id) override;

    // Runs what was posted until nothing is left, on the calling (main) thread. For shutting
    // down: the work that cancelled tasks post to finish themselves runs before the loop goes.
    std::size_t drain();

    // While a hold lasts, nothing posted here runs and no timer fires, not even where Qt's events
    // are processed meanwhile (a wait that must let Qt hear the desktop): the work of the tasks
    // never runs inside the code that holds. What came meanwhile runs once the last hold ends.
    class [[nodiscard]] Hold {
    public:
        explicit Hold(QtMainExecutor& executor);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        QtMainExecutor& executor_;
    };

    // The end of the program: what is queued and every timer are dropped (destroyed, never run),
    // and so is whatever is posted or scheduled from now on, from any thread. After the last
    // drain, once nothing that could still run is left to resume here.
    void close();

protected:
    bool event(QEvent* event) override;

private:
    void wake();
    void armTimer(std::uint64_t id, runtime::TimePoint at);
    void fireTimer(std::uint64_t id);

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool wakePending_ = false;
    bool closed_ = false;
    std::map<std::uint64_t, std::function<void()>> timers_;
    std::uint64_t nextTimer_ = 1;
    // The main thread's: holds in force, and what they kept back.
    int holds_ = 0;
    bool heldWake_ = false;
    std::vector<std::uint64_t> heldTimers_;
};

}  // namespace lark::linux_
