// The machine's streaming read bandwidth, as the benchmarks' limit for what reads memory once:
// every byte of a buffer read on the pool's threads, in 1 MB pieces claimed in turn, each piece
// as 1, 2 or 4 streams taken 64 bytes apiece in turn, with the hardware's prefetchers alone and
// with software fetches 1 or 4 KB ahead of each stream; the best of these. (A core keeps more of
// memory on its way for several streams than for one: on 2 Zen 2 threads one stream a thread
// read 27–32 GB/s, four 40–45; on 15 threads the patterns came within a few per cent.)
#pragma once

#include "engines/compute/ComputePool.hpp"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lark::bench {

// XOR of the 16-byte words of [p, p + bytes) (a multiple of 64 · streams), read as `streams`
// equal parts side by side, a line of each in turn, asking `ahead` bytes ahead where ahead > 0.
inline std::uint64_t readStreams(const std::byte* p, std::size_t bytes, std::size_t streams, std::size_t ahead) {
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    const std::size_t part = bytes / streams;
    for (std::size_t i = 0; i < part; i += 64)
        for (std::size_t s = 0; s < streams; ++s) {
            const std::byte* line = p + s * part + i;
            if (ahead > 0) _mm_prefetch(reinterpret_cast<const char*>(line + ahead), _MM_HINT_T0);
            a = _mm_xor_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(line)));
            b = _mm_xor_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16)));
            c = _mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 32)));
            d = _mm_xor_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 48)));
        }
    const __m128i all = _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    return std::uint64_t(_mm_cvtsi128_si64(all)) ^ std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(all, all)));
}

// Bytes per second: for each pattern the median of `passes` passes (after one that brings the
// pages into the page tables), the best pattern's.
inline double streamingRead(engines::ComputePool& pool, const std::byte* data, std::size_t bytes, int passes = 5) {
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    const std::size_t chunks = bytes / kChunk;
    if (chunks == 0) return 0;
    std::atomic<std::uint64_t> sink{0};
    double best = 0;
    for (const std::size_t streams : {1, 2, 4})
        for (const std::size_t ahead : {0, 1024, 4096}) {
            const auto pass = [&] {
                const auto start = std::chrono::steady_clock::now();
                pool.parallelFor(chunks, 1, [&](std::size_t begin, std::size_t end) {
                    std::uint64_t x = 0;
                    for (std::size_t i = begin; i < end; ++i) x ^= readStreams(data + i * kChunk, kChunk, streams, ahead);
                    sink.fetch_xor(x, std::memory_order_relaxed);
                });
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            };
            pass();
            std::vector<double> seconds;
            for (int i = 0; i < passes; ++i) seconds.push_back(pass());
            std::nth_element(seconds.begin(), seconds.begin() + passes / 2, seconds.end());
            best = std::max(best, double(chunks * kChunk) / seconds[passes / 2]);
        }
    return best;
}

}  // namespace lark::bench
