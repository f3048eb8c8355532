/*
 * Checks that a ComputePool splits an index range into chunks, runs them on its threads and
 * returns only when the work is done. The bodies count or sum what they were handed in atomics,
 * since chunks may run on several threads at once, and the test reads those totals straight after
 * the call. The first two tests go through kWays, so both member functions meet the same
 * expectations; the nesting and concurrency test uses parallelFor alone.
 */
#include "engines/compute/ComputePool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lark::engines {
namespace {

// Both ways of handing out chunks: claimed in turn, and home chunks first (worker w's chunk w − 1).
using Call = void (ComputePool::*)(std::size_t, std::size_t, const ComputePool::Body&);
struct Way {
    const char* name;
    Call call;
};
const Way kWays[] = {{"parallelFor", &ComputePool::parallelFor}, {"parallelForHomes", &ComputePool::parallelForHomes}};

TEST(ComputePool, EveryIndexRunsExactlyOnce) {
    for (const Way& way : kWays) {
        for (unsigned threads : {1u, 2u, 5u}) {
            ComputePool pool(threads);
            EXPECT_EQ(pool.threads(), threads);
            // (fewer chunks than workers, as many, and more)
            for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(4), std::size_t(13),
                                  std::size_t(1000)}) {
                // Grain 2000 exceeds the largest n, so a chunk's end has to be clipped to n: n =
                // 13 with grain 7 cannot be two full chunks.
                for (std::size_t grain : {std::size_t(1), std::size_t(7), std::size_t(2000)}) {
                    // Sized once and never grown, because atomics can be neither copied nor moved;
                    // the counts start at 0.
                    std::vector<std::atomic<int>> hits(n);
                    (pool.*way.call)(n, grain, [&](std::size_t begin, std::size_t end) {
                        EXPECT_LE(end - begin, grain);
                        for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
                    });
                    for (std::size_t i = 0; i < n; ++i)
                        ASSERT_EQ(hits[i].load(), 1) << way.name << " threads=" << threads << " n=" << n << " i=" << i;
                }
            }
        }
    }
}

TEST(ComputePool, FirstExceptionReachesTheCallerAndThePoolGoesOn) {
    for (const Way& way : kWays) {
        ComputePool pool(4);
        // chunk 1 is worker 2's home chunk, chunk 42 one that is claimed in turn
        for (std::size_t thrown : {std::size_t(1), std::size_t(42)}) {
            EXPECT_THROW((pool.*way.call)(100, 1,
                                          [&](std::size_t begin, std::size_t) {
                                              // With grain 1 a chunk's begin is also its number,
                                              // so exactly one of the 100 chunks throws.
                                              if (begin == thrown) throw std::runtime_error("chunk");
                                          }),
                         std::runtime_error)
                << way.name << " " << thrown;
            // The same pool is used again after the throw: 100 indices at grain 3 do not divide
            // evenly, yet the lengths must still add up to 100.
            std::atomic<std::size_t> sum{0};
            (pool.*way.call)(100, 3, [&](std::size_t b, std::size_t e) { sum += e - b; });
            EXPECT_EQ(sum.load(), 100u) << way.name;
        }
    }
}

TEST(ComputePool, NestedAndConcurrentCallsComplete) {
    ComputePool pool(3);
    std::atomic<std::size_t> inner{0};
    // Eight outer bodies on three threads can occupy the whole pool while each makes an inner
    // call, so an inner call that waited for an idle worker would hang here. The sum is 8 × 10 =
    // 80.
    pool.parallelFor(8, 1, [&](std::size_t, std::size_t) {
        pool.parallelFor(10, 2, [&](std::size_t b, std::size_t e) { inner += e - b; });
    });
    EXPECT_EQ(inner.load(), 80u);

    std::atomic<std::size_t> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                pool.parallelFor(64, 5, [&](std::size_t b, std::size_t e) { total += e - b; });
        });
    // Joining first makes the total final, and keeps the callers from outliving the pool and
    // counters they hold by reference.
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 4u * 50u * 64u);
}

TEST(ComputePool, SizedFromTheThreadsThisProcessMayUse) {
    EXPECT_GE(ComputePool::hardwareThreads(), 1u);
    ComputePool pool;
    EXPECT_EQ(pool.threads(), ComputePool::hardwareThreads());
    EXPECT_EQ(&ComputePool::shared(), &ComputePool::shared());
    EXPECT_EQ(ComputePool::shared().threads(), ComputePool::hardwareThreads());
    // A request for zero threads is raised to one.
    ComputePool none(0);
    EXPECT_EQ(none.threads(), 1u);
}

}  // namespace
}  // namespace lark::engines
