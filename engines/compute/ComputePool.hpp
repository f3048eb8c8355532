// ComputePool: the engines' own threads for data-parallel kernels (separate from the runtime's
// worker pool, which runs blocking jobs and must never wait on a kernel).
//
//   ComputePool pool;                               // one participant per hardware thread
//   pool.parallelFor(rows, 16, [&](std::size_t begin, std::size_t end) { ... rows [begin, end) });
//
// parallelFor splits [0, n) into chunks of `grain` items; the caller and the workers claim
// chunks one at a time until none is left, so a worker the desktop has descheduled only delays
// the chunks it holds (no fork-join barrier per step). It returns when every chunk has run and
// rethrows the first exception a chunk threw. Calls from several threads take turns; a call from
// inside a chunk runs inline. threads() counts the caller: a pool of N starts N − 1 workers.
// Between calls the workers spin for a short while (kSpin), then yield their cores to any other
// thread that may run there for a longer one (kYield: oneDNN's threads, another engine's), and
// only then sleep, so the next call of a decoding step finds them awake: handing a call to
// spinning workers costs no system call, while waking sleeping ones costs a futex broadcast and
// their late start. After 50 µs a decoding step of the 4B model woke them 16 times a token (the
// caller's work between two products, or a thread the system held up, outlasted the wait); after
// 1 ms, 2.5 times.
// Tests and benchmarks make pools of their own sizes; the application uses shared().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lark::engines {

class ComputePool {
public:
    using Body = std::function<void(std::size_t begin, std::size_t end)>;

    explicit ComputePool(unsigned threads = hardwareThreads());
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    static constexpr std::chrono::microseconds kSpin{50};
    static constexpr std::chrono::microseconds kYield{950};

    unsigned threads() const { return threads_; }
    void parallelFor(std::size_t n, std::size_t grain, const Body& body);

    // parallelFor with home chunks: worker w (1 ≤ w < threads()) runs chunk w − 1 first, the
    // caller and the workers then claim the chunks after those, and at the end any home chunk its
    // worker has not started (a worker the system held up delays nothing).
    void parallelForHomes(std::size_t n, std::size_t grain, const Body& body);

    // Threads this process may run on (its CPU affinity), at least 1.
    static unsigned hardwareThreads();
    // The engines' one pool, sized from the hardware threads, created on first use: the adapters
    // hand it to every engine, so two engines never run two pools' worth of threads.
    static ComputePool& shared();

private:
    struct Job;
    static constexpr unsigned kMaxHomes = 64;  // home chunks a job has at most (workers past them claim)
    void run(std::size_t n, std::size_t grain, const Body& body, bool homes);
    void workerLoop(unsigned self);
    static void runChunks(Job& job, unsigned self);

    unsigned threads_;
    std::vector<std::thread> workers_;
    std::mutex submit_;  // one parallelFor at a time
    // The job workers may join; a worker counts itself in busy_ before it reads job_, and the
    // caller clears job_ before it waits for busy_ to fall to zero (both sequentially consistent),
    // so no worker touches a job that has returned.
    std::atomic<Job*> job_{nullptr};
    std::atomic<unsigned long> generation_{0};
    std::atomic<unsigned> busy_{0};
    std::atomic<bool> stopping_{false};
    // Sleeping workers wait here; the caller wakes them only when some sleep.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<unsigned> sleepers_{0};
};

}  // namespace lark::engines
