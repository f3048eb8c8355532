/*
 * Searches float data for the lowest index whose exponent bits are all ones. The AVX2 bodies only
 * detect that a block holds such a value; the scalar bodies then find its place in that block and
 * also scan the remainder. The pooled overload runs the 16-bit one on separate chunks, whose
 * threads share one atomic holding the lowest index found so far.
 */
#include "engines/compute/FiniteCheck.hpp"

#include <atomic>

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "engines/compute/EngineError.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/TensorView.hpp"

namespace lark::engines {
namespace {

// A value is NaN or infinite when its exponent bits are all set.
constexpr std::uint16_t exponentMask(DType type) { return type == DType::F16 ? 0x7C00 : 0x7F80; }
constexpr std::uint32_t floatExponent = 0x7F800000u;
constexpr std::uint32_t floatMinusInfinity = 0xFF800000u;

// Here count is the end index, not a length, and the result counts from data, not from begin. With
// the F16 mask 0x7C00, the largest finite half 0x7BFF gives 0x7800 and passes, while the NaN
// 0x7E00 gives 0x7C00 and is reported.
std::optional<std::size_t> first16Scalar(const std::byte* data, std::uint16_t mask, std::size_t begin, std::size_t count) {
    for (std::size_t i = begin; i < count; ++i) {
        if ((loadUnaligned<std::uint16_t>(data + 2 * i) & mask) == mask) return i;
    }
    return std::nullopt;
}

// Only the exact pattern of −∞ is excused; a NaN with its sign set, such as 0xFFC00000, stays bad.
bool floatBad(std::uint32_t bits, bool negativeInfinityAllowed) {
    return (bits & floatExponent) == floatExponent && !(negativeInfinityAllowed && bits == floatMinusInfinity);
}

std::optional<std::size_t> firstFloatScalar(const float* values, std::size_t begin, std::size_t count,
                                            bool negativeInfinityAllowed) {
    for (std::size_t i = begin; i < count; ++i) {
        if (floatBad(loadUnaligned<std::uint32_t>(values + i), negativeInfinityAllowed)) return i;
    }
    return std::nullopt;
}

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// 64 values a step: four loads, masked, compared with the mask, combined into one test.
std::optional<std::size_t> first16Avx2(const std::byte* data, std::uint16_t mask, std::size_t count) {
    const __m256i m = _mm256_set1_epi16(static_cast<short>(mask));
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const auto* p = reinterpret_cast<const __m256i*>(data + 2 * i);
        const __m256i a = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_loadu_si256(p), m), m);
        const __m256i b = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_loadu_si256(p + 1), m), m);
        const __m256i c = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_loadu_si256(p + 2), m), m);
        const __m256i d = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_loadu_si256(p + 3), m), m);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        // Earlier blocks held no hit, so the first one in this block is the first of all.
        if (!_mm256_testz_si256(any, any)) return first16Scalar(data, mask, i, i + 64);
    }
    return first16Scalar(data, mask, i, count);
}

std::optional<std::size_t> firstFloatAvx2(const float* values, std::size_t count, bool negativeInfinityAllowed) {
    const __m256i exponent = _mm256_set1_epi32(static_cast<int>(floatExponent));
    const __m256i minusInfinity = _mm256_set1_epi32(static_cast<int>(floatMinusInfinity));
    // All ones or all zeros, so one loop body serves both settings: with zeros nothing is excused.
    const __m256i allowed = negativeInfinityAllowed ? _mm256_set1_epi32(-1) : _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        const __m256i special = _mm256_cmpeq_epi32(_mm256_and_si256(v, exponent), exponent);
        const __m256i excused = _mm256_and_si256(_mm256_cmpeq_epi32(v, minusInfinity), allowed);
        // andnot inverts its first operand, so this is special and not excused; swapping the two
        // would change the result.
        const __m256i bad = _mm256_andnot_si256(excused, special);
        if (!_mm256_testz_si256(bad, bad)) return firstFloatScalar(values, i, i + 8, negativeInfinityAllowed);
    }
    return firstFloatScalar(values, i, count, negativeInfinityAllowed);
}

#pragma GCC pop_options

}  // namespace

std::optional<std::size_t> firstNonFinite(const std::byte* data, DType type, std::size_t count) {
    if (type != DType::F16 && type != DType::BF16) {
        throw EngineError("finite check: " + std::string(dtypeName(type)) + " is not a 16-bit float type");
    }
    const auto mask = exponentMask(type);
    if (kernelPath() >= KernelPath::Avx2) return first16Avx2(data, mask, count);
    return first16Scalar(data, mask, 0, count);
}

std::optional<std::size_t> firstNonFinite(ComputePool& pool, const std::byte* data, DType type, std::size_t count) {
    constexpr std::size_t chunk = std::size_t(1) << 20;  // values
    if (count <= chunk || pool.threads() == 1) return firstNonFinite(data, type, count);
    // count stands for "nothing found", as every real index is below it.
    std::atomic<std::size_t> first{count};
    // Rounds up so the remainder gets a chunk: 2,500,000 values make 3 chunks, the last with
    // 402,848.
    pool.parallelFor((count + chunk - 1) / chunk, 1, [&](std::size_t begin, std::size_t end) {
        // Chunks starting at or past the lowest hit cannot improve on it and are skipped. A stale
        // relaxed read only costs an extra scan, since the exchange below decides the result.
        for (std::size_t c = begin; c < end && c * chunk < first.load(std::memory_order_relaxed); ++c) {
            const std::size_t from = c * chunk, values = std::min(chunk, count - from);
            if (const auto bad = firstNonFinite(data + from * 2, type, values)) {
                std::size_t seen = first.load(std::memory_order_relaxed);
                // Keeps the minimum: a failed exchange reloads seen, so the loop ends once this
                // index is stored or a lower or equal one is already there. The result thus does
                // not depend on which chunk finishes first.
                while (from + *bad < seen && !first.compare_exchange_weak(seen, from + *bad)) {}
                // The later chunks of this range hold only higher indices.
                return;
            }
        }
    });
    // parallelFor returns after every chunk has run, so this value is final.
    const std::size_t found = first.load();
    return found < count ? std::optional<std::size_t>(found) : std::nullopt;
}

// An empty span gives nullopt without a read.
std::optional<std::size_t> firstNonFinite(std::span<const float> values, bool negativeInfinityAllowed) {
    if (kernelPath() >= KernelPath::Avx2) return firstFloatAvx2(values.data(), values.size(), negativeInfinityAllowed);
    return firstFloatScalar(values.data(), 0, values.size(), negativeInfinityAllowed);
}

}  // namespace lark::engines
