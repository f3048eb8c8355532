/*
 * Splits an index range into chunks and runs them on the calling thread together with a set of
 * standing workers. The submitting thread publishes a job that lives on its own stack, then claims
 * chunks like the workers do, so the loop finishes even if no worker wakes in time. Workers notice
 * a job by a changed generation number, claim chunks through atomics, and leave. The submitter
 * returns only once the job is withdrawn and the busy count is back to zero.
 */
#include "engines/compute/ComputePool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace lark::engines {

namespace {
// True while this thread runs a job's chunks. A loop started from inside one then runs inline;
// waiting for its own outer job to end would deadlock.
thread_local bool insideChunk = false;
}

struct ComputePool::Job {
    const Body* body;
    std::size_t n;
    std::size_t grain;
    std::size_t chunks;
    std::size_t homes;  // chunks [0, homes) belong to workers 1 … homes
    std::atomic<bool> taken[ComputePool::kMaxHomes];
    unsigned long generation;
    std::atomic<std::size_t> next{0};
    std::mutex errorMutex;
    std::exception_ptr error;
};

namespace {

inline void pause() { __builtin_ia32_pause(); }

}  // namespace

// The caller counts as one of the threads: 4 starts 3 workers, while 0 or 1 starts none and every
// loop runs inline.
ComputePool::ComputePool(unsigned threads) : threads_(std::max(1u, threads)) {
    workers_.reserve(threads_ - 1);
    for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ComputePool::~ComputePool() {
    {
        // Set under the mutex so that a worker between its predicate check and its wait cannot
        // miss the notification.
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

unsigned ComputePool::hardwareThreads() {
    // The affinity mask counts only the CPUs this process may run on: pinned to 2 of 16, it gives
    // 2.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

ComputePool& ComputePool::shared() {
    static ComputePool pool;
    return pool;
}

void ComputePool::runChunks(Job& job, unsigned self) {
    const bool wasInside = insideChunk;
    insideChunk = true;
    auto runChunk = [&](std::size_t chunk) {
        const std::size_t begin = chunk * job.grain;
        const std::size_t end = std::min(job.n, begin + job.grain);
        try {
            (*job.body)(begin, end);
        } catch (...) {
            std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
            // Later claims from the counter land at or past the end; chunks already running still
            // finish.
            job.next.store(job.chunks, std::memory_order_relaxed);  // skip what is left
            for (std::size_t h = 0; h < job.homes; ++h) job.taken[h].store(true, std::memory_order_relaxed);
        }
    };
    if (self >= 1 && self <= job.homes && !job.taken[self - 1].exchange(true, std::memory_order_relaxed))
        runChunk(self - 1);
    for (;;) {
        const std::size_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= job.chunks) break;
        runChunk(chunk);
    }
    // Home chunks whose worker has not shown up are taken by whoever gets here. The plain load
    // first avoids a write to flags already set.
    for (std::size_t h = 0; h < job.homes; ++h)
        if (!job.taken[h].load(std::memory_order_relaxed) && !job.taken[h].exchange(true, std::memory_order_relaxed))
            runChunk(h);
    insideChunk = wasInside;
}

void ComputePool::workerLoop(unsigned self) {
    unsigned long seen = 0;
    for (;;) {
        // Spin a while for the next job, then yield the core to whatever else may run on it, then
        // sleep until one comes.
        const auto spun = std::chrono::steady_clock::now() + kSpin;
        const auto until = spun + kYield;
        bool yielding = false;
        for (unsigned i = 1; generation_.load() == seen && !stopping_.load(); ++i) {
            if (yielding) {
                std::this_thread::yield();
            } else {
                pause();
            }
            // While spinning, the clock is read once in 64 pauses; while yielding, on each turn.
            if (!yielding && i % 64 != 0) continue;
            const auto now = std::chrono::steady_clock::now();
            yielding = now > spun;
            if (now > until) {
                std::unique_lock lock(mutex_);
                sleepers_.fetch_add(1);
                wake_.wait(lock, [&] { return stopping_.load() || generation_.load() != seen; });
                sleepers_.fetch_sub(1);
                break;
            }
        }
        if (stopping_.load()) return;
        // Raised before the job is read: either the submitter sees this count and waits, or this
        // worker reads null. The reverse order could leave it holding a job whose stack frame is
        // gone.
        busy_.fetch_add(1);
        Job* job = job_.load();
        if (job != nullptr) {
            seen = job->generation;
            runChunks(*job, self);
        } else {
            seen = generation_.load();  // that job has ended already
        }
        busy_.fetch_sub(1);
    }
}

void ComputePool::parallelFor(std::size_t n, std::size_t grain, const Body& body) { run(n, grain, body, false); }

void ComputePool::parallelForHomes(std::size_t n, std::size_t grain, const Body& body) { run(n, grain, body, true); }

void ComputePool::run(std::size_t n, std::size_t grain, const Body& body, bool homes) {
    if (n == 0) return;
    grain = std::max<std::size_t>(1, grain);
    // Rounded up: n = 10 with grain 4 gives 3 chunks, the last covering [8, 10).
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
    job.homes = homes ? std::min<std::size_t>({chunks, workers_.size(), kMaxHomes}) : 0;
    for (std::size_t h = 0; h < job.homes; ++h) job.taken[h].store(false, std::memory_order_relaxed);
    // The shared counter starts past the home chunks, which are claimed through their flags
    // instead.
    job.next.store(job.homes, std::memory_order_relaxed);
    job.generation = generation_.load() + 1;
    // Stored before the generation, so a worker that sees the new number does not find the
    // previous job.
    job_.store(&job);
    generation_.store(job.generation);
    if (sleepers_.load() > 0) {
        { std::lock_guard lock(mutex_); }  // a worker between its check and its wait has waited
        wake_.notify_all();
    }
    runChunks(job, 0);
    // Every chunk is claimed; wait until the workers that joined have left the job.
    job_.store(nullptr);
    for (unsigned i = 1; busy_.load() != 0; ++i) {
        pause();
        if (i % 1024 == 0) std::this_thread::yield();
    }
    // Rethrown only after the workers have left, since they use the job and the caller's body;
    // only the first exception caught is kept.
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace lark::engines
