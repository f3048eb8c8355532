#include "engines/compute/ComputePool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace lark::engines {

namespace {
thread_local bool insideChunk = false;
}

struct ComputePool::Job {
    const Body* body;
    std::size_t n;
    std::size_t grain;
    std::size_t chunks;
    std::atomic<std::size_t> next{0};
    std::mutex errorMutex;
    std::exception_ptr error;
};

ComputePool::ComputePool(unsigned threads) : threads_(std::max(1u, threads)) {
    workers_.reserve(threads_ - 1);
    for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ComputePool::~ComputePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

unsigned ComputePool::hardwareThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

ComputePool& ComputePool::shared() {
    static ComputePool pool;
    return pool;
}

void ComputePool::runChunks(Job& job) {
    const bool wasInside = insideChunk;
    insideChunk = true;
    for (;;) {
        const std::size_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= job.chunks) break;
        const std::size_t begin = chunk * job.grain;
        const std::size_t end = std::min(job.n, begin + job.grain);
        try {
            (*job.body)(begin, end);
        } catch (...) {
            std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
            job.next.store(job.chunks, std::memory_order_relaxed);  // skip what is left
        }
    }
    insideChunk = wasInside;
}

void ComputePool::workerLoop() {
    unsigned long seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (job_ && generation_ != seen); });
        if (stopping_) return;
        seen = generation_;
        Job* job = job_;
        ++busyWorkers_;
        lock.unlock();
        runChunks(*job);
        lock.lock();
        if (--busyWorkers_ == 0) done_.notify_all();
    }
}

void ComputePool::parallelFor(std::size_t n, std::size_t grain, const Body& body) {
    if (n == 0) return;
    grain = std::max<std::size_t>(1, grain);
    const std::size_t chunks = (n + grain - 1) / grain;
    if (chunks == 1 || workers_.empty() || insideChunk) {
        for (std::size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
        return;
    }
    std::lock_guard submit(submit_);
    Job job;
    job.body = &body;
    job.n = n;
    job.grain = grain;
    job.chunks = chunks;
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        ++generation_;
    }
    wake_.notify_all();
    runChunks(job);
    {
        // Every chunk is claimed; wait until the workers that took one have left the job.
        std::unique_lock lock(mutex_);
        job_ = nullptr;
        done_.wait(lock, [&] { return busyWorkers_ == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace lark::engines
