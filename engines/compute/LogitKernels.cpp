/*
 * Finds the first largest logit and sums shifted exponentials, with one body per kernel path
 * chosen on each call. The vector searches make two passes: the first reduces the array to its
 * maximum, the second looks for the first element equal to it, which avoids carrying indices
 * through the vector loop. The sums compute exponentials in float, widen them to double before
 * adding, and leave the last partial block to the scalar body. Lanes are added in a different
 * order on each path, so sums may differ in their last bits between paths.
 */
#include "engines/compute/LogitKernels.hpp"

#include "engines/compute/KernelPath.hpp"
#include "engines/compute/Simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lark::engines {
namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

std::size_t firstLargestScalar(const float* x, std::size_t n) {
    // max_element keeps the earliest of equal values, the rule the vector bodies must match.
    return n == 0 ? 0 : std::size_t(std::max_element(x, x + n) - x);
}

double expSumScalar(const float* x, std::size_t n, float shift) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(std::exp(x[i] - shift));
    return sum;
}

// The first index from `from` on whose value equals `value` (one is there).
std::size_t firstEqualScalar(const float* x, std::size_t from, std::size_t n, float value) {
    while (from < n && x[from] != value) ++from;
    return from;
}

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

std::size_t firstLargestAvx2(const float* x, std::size_t n) {
    if (n == 0) return 0;
    // Minus infinity is the identity of max, so an array holding nothing else still gives a top
    // that the second pass finds at index 0.
    __m256 m0 = _mm256_set1_ps(minusInfinity), m1 = m0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        m0 = _mm256_max_ps(m0, _mm256_loadu_ps(x + i));
        m1 = _mm256_max_ps(m1, _mm256_loadu_ps(x + i + 8));
    }
    float top = simd::horizontalMax(_mm256_max_ps(m0, m1));
    for (; i < n; ++i) top = std::max(top, x[i]);
    // The first place that holds it.
    const __m256 t = _mm256_set1_ps(top);
    // Bit k of the mask is lane k, so the lowest set bit is the earliest match: hits 0b00100100 at
    // i = 8 give index 10.
    for (i = 0; i + 8 <= n; i += 8)
        if (const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), t, _CMP_EQ_OQ)))
            return i + std::size_t(__builtin_ctz(unsigned(hits)));
    return firstEqualScalar(x, i, n, top);
}

double expSumAvx2(const float* x, std::size_t n, float shift) {
    const __m256 s = _mm256_set1_ps(shift);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The eight floats are split into two halves of four doubles, one for each accumulator.
        const __m256 e = simd::exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
        a0 = _mm256_add_pd(a0, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        a1 = _mm256_add_pd(a1, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(a0, a1));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + expSumScalar(x + i, n - i, shift);
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq")
// g++ 12 reports the AVX-512 intrinsics' own undefined pass-through operands as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

std::size_t firstLargestAvx512(const float* x, std::size_t n) {
    if (n == 0) return 0;
    __m512 m0 = _mm512_set1_ps(minusInfinity), m1 = m0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        m0 = _mm512_max_ps(m0, _mm512_loadu_ps(x + i));
        m1 = _mm512_max_ps(m1, _mm512_loadu_ps(x + i + 16));
    }
    for (; i < n; i += 16) {
        // The last block covers only the elements left: 5 remaining give the mask 0x1f. Masked-off
        // lanes are not read from memory, and the masked max keeps their old m0 value. A plain max
        // would let their zeros beat logits that are all negative.
        const auto lanes = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        m0 = _mm512_mask_max_ps(m0, lanes, m0, _mm512_maskz_loadu_ps(lanes, x + i));
    }
    const float top = _mm512_reduce_max_ps(_mm512_max_ps(m0, m1));
    const __m512 t = _mm512_set1_ps(top);
    for (i = 0; i < n; i += 16) {
        const auto lanes = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        if (const __mmask16 hits = _mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, x + i), t, _CMP_EQ_OQ))
            return i + std::size_t(__builtin_ctz(unsigned(hits)));
    }
    return 0;  // not reached: top is one of the values
}

double expSumAvx512(const float* x, std::size_t n, float shift) {
    const __m512 s = _mm512_set1_ps(shift);
    __m512d a0 = _mm512_setzero_pd(), a1 = a0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 e = simd::exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i), s));
        a0 = _mm512_add_pd(a0, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
        // The casts only relabel the bits so that the upper 256 can be extracted; the values are
        // converted by the widening to double alone.
        a1 = _mm512_add_pd(a1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e), 1))));
    }
    return _mm512_reduce_add_pd(_mm512_add_pd(a0, a1)) + expSumScalar(x + i, n - i, shift);
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace

std::size_t firstLargest(const float* x, std::size_t n) {
    switch (kernelPath()) {
        case KernelPath::Avx512: return firstLargestAvx512(x, n);
        case KernelPath::Avx2: return firstLargestAvx2(x, n);
        default: return firstLargestScalar(x, n);
    }
}

double expSum(const float* x, std::size_t n, float shift) {
    switch (kernelPath()) {
        case KernelPath::Avx512: return expSumAvx512(x, n, shift);
        case KernelPath::Avx2: return expSumAvx2(x, n, shift);
        default: return expSumScalar(x, n, shift);
    }
}

}  // namespace lark::engines
