#pragma once
// The shared worker pool: a fixed set of threads for blocking jobs and the engines' workers.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Executor.hpp"

namespace lark::runtime {

class ThreadPool final : public Executor {
public:
    explicit ThreadPool(unsigned threads = 0);  // 0 = one per core, at least two
    ~ThreadPool() override;                    // shutdown()
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Dropped (destroyed, never run) once the pool has shut down.
    void post(std::function<void()> fn) override;

    // Runs what was posted (and what those jobs post), then joins the threads: when it returns
    // no job runs any more, and the resumptions the jobs posted wait on their executors. Posts
    // after that are dropped. For the
    // end of the program, before the executors those resumptions go to are destroyed. Idempotent;
    // never call it from a job.
    void shutdown();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool closed_ = false;  // joined: posts are dropped
    bool joined_ = false;  // read and written by the thread that shuts down
    std::vector<std::thread> threads_;
};

}  // namespace lark::runtime
