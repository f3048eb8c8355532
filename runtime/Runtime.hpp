#pragma once
// What a component needs of the runtime: the main executor (the application model's thread), the
// shared worker pool, and the clock. The entry builds one from Qt's loop, a ThreadPool and a
// SteadyClock; tests build one from a TestLoop.

#include "runtime/Clock.hpp"
#include "runtime/Deadline.hpp"
#include "runtime/Executor.hpp"
#include "runtime/SerialWorker.hpp"
#include "runtime/Spawn.hpp"
#include "runtime/Task.hpp"

namespace lark::runtime {

struct Runtime {
    Executor& main;
    Executor& pool;
    Clock& clock;
};

}  // namespace lark::runtime
