#include "runtime/ThreadPool.hpp"

#include <algorithm>

namespace lark::runtime {

ThreadPool::ThreadPool(unsigned threads) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
    if (joined_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    joined_ = true;
    std::deque<std::function<void()>> late;  // posted by another thread as the last one ended
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        late.swap(jobs_);
    }
}

void ThreadPool::post(std::function<void()> fn) {
    {
        std::unique_lock lock(mutex_);
        if (!closed_) {
            jobs_.push_back(std::move(fn));
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    // Too late: no thread would run it. It goes here, outside the lock (what it holds may post).
    fn = nullptr;
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace lark::runtime
