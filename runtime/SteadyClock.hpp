/*
 * Reads time straight from the system and keeps timers in two maps that one thread and the callers
 * share under mutex_. Callbacks run on that thread, so a slow one delays the timers behind it.
 */
#pragma once
// The real clock of the application: monotonic time, the calendar, and a timer thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "runtime/Clock.hpp"

namespace lark::runtime {

class SteadyClock final : public Clock {
public:
    SteadyClock();
    ~SteadyClock() override;  // pending timers are dropped
    SteadyClock(const SteadyClock&) = delete;
    SteadyClock& operator=(const SteadyClock&) = delete;

    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    std::uint64_t schedule(TimePoint at, std::function<void()> fn) override;
    bool cancelTimer(std::uint64_t id) override;

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::tuple<TimePoint, std::uint64_t>, std::function<void()>> timers_;
    // Finds the time half of a timers_ key from the id; both maps gain and lose entries together.
    std::map<std::uint64_t, TimePoint> times_;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    // Last, so that loop() starts after the members it uses are built.
    std::thread thread_;
};

}  // namespace lark::runtime
