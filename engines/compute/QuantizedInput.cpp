// g++ 12 reports the AVX-512 intrinsics' own undefined pass-through operands as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "engines/compute/QuantizedInput.hpp"

#include "engines/compute/EngineError.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/Simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace lark::engines {
namespace {

// Where column c's code lies within its vector.
constexpr std::size_t slotOf(std::size_t c) { return (c / 128) * 128 + (c % 2) * 64 + (c % 128) / 2; }

// The scalar reference: x_c / step rounded to the nearest, ties to even.
void quantizeScalar(const float* x, std::size_t cols, std::size_t group, const float* steps, std::int8_t* codes) {
    for (std::size_t c = 0; c < cols; ++c) {
        const float step = steps[c / group];
        // (a group of zeros, or one so tiny that its step underflows, contributes nothing)
        const float q = step > 0.0f ? std::clamp(std::nearbyint(x[c] / step), -127.0f, 127.0f) : 0.0f;
        codes[slotOf(c)] = std::int8_t(q);
    }
}

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// Groups' largest |x| and sums, 8 columns at a time (group % 8 == 0); false when x holds inf or
// NaN (x · 0 is NaN then).
bool groupStatsAvx2(const float* x, std::size_t cols, std::size_t group, float* largest, float* sums) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 poison = _mm256_setzero_ps();
    for (std::size_t g = 0; g < cols / group; ++g) {
        __m256 top = _mm256_setzero_ps(), sum = _mm256_setzero_ps();
        for (std::size_t c = g * group; c < (g + 1) * group; c += 8) {
            const __m256 v = _mm256_loadu_ps(x + c);
            top = _mm256_max_ps(top, _mm256_and_ps(v, magnitude));
            sum = _mm256_add_ps(sum, v);
            poison = _mm256_add_ps(poison, _mm256_mul_ps(v, _mm256_setzero_ps()));
        }
        largest[g] = simd::horizontalMax(top);
        sums[g] = simd::horizontalSum(sum);
    }
    return _mm256_movemask_ps(_mm256_cmp_ps(poison, poison, _CMP_UNORD_Q)) == 0;
}

// 64 columns x[0..63], each divided by its step (step[j] for columns 8j..8j+7; a step of 0
// gives 0) and rounded to int8 as the reference rounds: the 32 even columns to even[], the 32 odd
// ones to odd[].
void quantize64Avx2(const float* x, const float* step, std::int8_t* even, std::int8_t* odd) {
    __m256i e[4], o[4];
    auto scaled = [&](std::size_t j) {
        const __m256 s = _mm256_broadcast_ss(step + j);
        const __m256 q = _mm256_div_ps(_mm256_loadu_ps(x + 8 * j), s);
        return _mm256_and_ps(q, _mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_GT_OQ));
    };
    for (std::size_t j = 0; j < 4; ++j) {
        const __m256 a = scaled(2 * j), b = scaled(2 * j + 1);
        // lane 0: columns 0 2 8 10 (of these 16), lane 1: 4 6 12 14; the odd ones alike
        e[j] = _mm256_cvtps_epi32(_mm256_shuffle_ps(a, b, 0x88));
        o[j] = _mm256_cvtps_epi32(_mm256_shuffle_ps(a, b, 0xdd));
    }
    auto store = [](const __m256i* q, std::int8_t* out) {
        // bytes, lane 0: columns 0 2 8 10 16 18 24 26 … 56 58, lane 1: 4 6 12 14 20 22 … 60 62;
        // interleaving the lanes' 16-bit pairs puts them in order
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
        const __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(lo, hi));
    };
    store(e, even);
    store(o, odd);
}

void quantizeAvx2(const float* x, std::size_t cols, std::size_t group, const float* steps, std::int8_t* codes) {
    float step[8];
    float padded[64];
    for (std::size_t c0 = 0; c0 < cols; c0 += 64) {
        const std::size_t n = std::min<std::size_t>(64, cols - c0);
        for (std::size_t j = 0; j < 8; ++j) step[j] = c0 + 8 * j < cols ? steps[(c0 + 8 * j) / group] : 0.0f;
        const float* source = x + c0;
        if (n < 64) {  // a last half block: the rest reads zeros
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, x + c0, n * sizeof(float));
            source = padded;
        }
        std::int8_t* even = codes + slotOf(c0);
        quantize64Avx2(source, step, even, even + 64);
    }
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq")

// groupStatsAvx2 on 32 columns a step (group % 32 == 0), two accumulators per statistic so that
// neither waits on the latency of its adds; the inf/NaN check ORs x · 0 (±0 for finite x, NaN
// otherwise) rather than chaining adds across the row. The sums add in another order than AVX2's.
bool groupStatsAvx512(const float* x, std::size_t cols, std::size_t group, float* largest, float* sums) {
    __m512 poison = _mm512_setzero_ps();
    for (std::size_t g = 0; g < cols / group; ++g) {
        __m512 top0 = _mm512_setzero_ps(), top1 = _mm512_setzero_ps();
        __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
        for (std::size_t c = g * group; c < (g + 1) * group; c += 32) {
            const __m512 a = _mm512_loadu_ps(x + c), b = _mm512_loadu_ps(x + c + 16);
            top0 = _mm512_max_ps(top0, _mm512_abs_ps(a));
            top1 = _mm512_max_ps(top1, _mm512_abs_ps(b));
            sum0 = _mm512_add_ps(sum0, a);
            sum1 = _mm512_add_ps(sum1, b);
            poison = _mm512_or_ps(poison, _mm512_or_ps(_mm512_mul_ps(a, _mm512_setzero_ps()),
                                                       _mm512_mul_ps(b, _mm512_setzero_ps())));
        }
        largest[g] = _mm512_reduce_max_ps(_mm512_max_ps(top0, top1));
        sums[g] = _mm512_reduce_add_ps(_mm512_add_ps(sum0, sum1));
    }
    return _mm512_cmp_ps_mask(poison, poison, _CMP_UNORD_Q) == 0;
}

// quantizeAvx2 on 32 columns a step (each within one group, group % 32 == 0): the same division
// and rounding, the even and the odd columns gathered by one permutation each and narrowed to
// 16 bytes apiece.
void quantizeAvx512(const float* x, std::size_t cols, std::size_t group, const float* steps, std::int8_t* codes) {
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (std::size_t c0 = 0; c0 < cols; c0 += 32) {
        const __m512 s = _mm512_set1_ps(steps[c0 / group]);
        const __mmask16 positive = _mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_GT_OQ);
        const __m512i a = _mm512_cvtps_epi32(_mm512_maskz_div_ps(positive, _mm512_loadu_ps(x + c0), s));
        const __m512i b = _mm512_cvtps_epi32(_mm512_maskz_div_ps(positive, _mm512_loadu_ps(x + c0 + 16), s));
        std::int8_t* even = codes + slotOf(c0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(even),
                         _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, evens, b)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(even + 64),
                         _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, odds, b)));
    }
}

#pragma GCC pop_options

}  // namespace

void QuantizedInput::prepare(ComputePool& pool, const float* x, std::size_t m, std::size_t ldx, std::size_t cols,
                             std::size_t groupSize) {
    if (groupSize == 0 || cols % groupSize != 0)
        throw EngineError("4-bit input: " + std::to_string(cols) + " columns do not split into groups of " +
                          std::to_string(groupSize));
    x_ = x;
    m_ = m;
    ldx_ = ldx;
    cols_ = cols;
    group_ = groupSize;
    integer_ = groupSize % 32 == 0;
    paddedCols_ = (cols + 127) / 128 * 128;
    paddedGroups_ = (cols / groupSize + 15) / 16 * 16;
    finite_.assign(m, 1);
    if (integer_) {
        codes_.resize(m * paddedCols_);
        steps_.resize(m * paddedGroups_);
        sums_.resize(m * paddedGroups_);
    }
    pool.parallelFor(m, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) prepareVector(v);
    });
}

void QuantizedInput::prepareVector(std::size_t v) {
    const float* x = source(v);
    const bool avx2 = kernelPath() >= KernelPath::Avx2;
    const bool avx512 = kernelPath() >= KernelPath::Avx512;
    if (!integer_) {
        bool finite = true;
        for (std::size_t c = 0; c < cols_; ++c) finite &= std::isfinite(x[c]);
        finite_[v] = finite;
        return;
    }
    std::int8_t* codes = codes_.data() + v * paddedCols_;
    float* steps = steps_.data() + v * paddedGroups_;
    float* sums = sums_.data() + v * paddedGroups_;
    const std::size_t groups = cols_ / group_;
    std::fill(steps + groups, steps + paddedGroups_, 0.0f);
    std::fill(sums + groups, sums + paddedGroups_, 0.0f);
    std::fill(codes + cols_ / 128 * 128, codes + paddedCols_, std::int8_t{0});
    bool finite = true;
    if (avx512) {
        finite = groupStatsAvx512(x, cols_, group_, steps, sums);
    } else if (avx2) {
        finite = groupStatsAvx2(x, cols_, group_, steps, sums);
    } else {
        for (std::size_t g = 0; g < groups; ++g) {
            const float* xg = x + g * group_;
            float largest = 0.0f, sum = 0.0f;
            for (std::size_t i = 0; i < group_; ++i) {
                finite &= std::isfinite(xg[i]);
                largest = std::max(largest, std::fabs(xg[i]));
                sum += xg[i];
            }
            steps[g] = largest;
            sums[g] = sum;
        }
    }
    finite_[v] = finite;
    if (!finite) return;
    for (std::size_t g = 0; g < groups; ++g) steps[g] /= 127.0f;
    if (avx512)
        quantizeAvx512(x, cols_, group_, steps, codes);
    else if (avx2)
        quantizeAvx2(x, cols_, group_, steps, codes);
    else
        quantizeScalar(x, cols_, group_, steps, codes);
}

}  // namespace lark::engines
