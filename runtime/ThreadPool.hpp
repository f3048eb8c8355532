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
    ~ThreadPool() override;                    // runs what was posted, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> fn) override;

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace lark::runtime
