/*
 * Normalises, activates, rotates and adds rows of fp32 activations, one row per call or many rows
 * spread over a thread pool. Most public functions only choose a body: they ask for the current
 * kernel path on each call and go to the AVX-512, AVX2 or scalar version. The AVX2 bodies take
 * whole groups of eight floats and finish the rest with scalar element formulas, so a row needs
 * neither padding nor alignment. They are compiled for AVX2, FMA and F16C whatever the rest of the
 * unit targets, so they may be reached only behind the avx2() test. The row-parallel forms call
 * the one-row functions inside each chunk and so inherit the same choice.
 */
#include "engines/compute/RowKernels.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/Simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace lark::engines {

namespace rows_avx512 {  // RowKernelsAvx512.cpp
// These signatures are written out by hand, so they must match the definitions exactly; a changed
// parameter type on one side alone ends in an unresolved symbol at link time.
void layerNorm(const float* x, float* y, std::size_t n, const float* gamma, const float* beta, float eps);
void softmax(float* x, std::size_t n);
void gelu(float* x, std::size_t n);
void add(float* x, const float* y, std::size_t n);
}  // namespace rows_avx512

namespace {

// ---- scalar reference -------------------------------------------------------------------------

void layerNormScalar(const float* x, float* y, std::size_t n, const float* gamma, const float* beta, float eps) {
    // The mean must be complete before the variance pass, and both before the first write, which
    // is what lets y be the same row as x. The variance divides by n, not n − 1: for {1, 3} the
    // mean is 2 and the variance 1, so with a tiny eps the row becomes about {−1, 1} before gamma
    // and beta.
    float mean = 0.0f;
    for (std::size_t i = 0; i < n; ++i) mean += x[i];
    mean /= float(n);
    float var = 0.0f;
    for (std::size_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= float(n);
    // A constant row has variance 0; a positive eps inside the root keeps inv finite, and the row
    // then comes out as beta.
    const float inv = 1.0f / std::sqrt(var + eps);
    for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

// Unlike layer norm, no mean is subtracted: {3, 4} has mean square 12.5 and root 3.536, giving
// about {0.849, 1.131} before the weights.
void rmsNormScalar(const float* x, float* y, std::size_t n, const float* weight, float eps) {
    float squares = 0.0f;
    for (std::size_t i = 0; i < n; ++i) squares += x[i] * x[i];
    const float inv = 1.0f / std::sqrt(squares / float(n) + eps);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * inv * weight[i];
}

float rowMaxScalar(const float* x, std::size_t n) {
    // Starting at −inf rather than 0 keeps rows of negative values right and gives an empty row a
    // neutral result for merging maxima.
    float max = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) max = std::max(max, x[i]);
    return max;
}

float expShiftScalar(float* x, std::size_t n, float shift) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - shift);
        sum += x[i];
    }
    return sum;
}

void softmaxScalar(float* x, std::size_t n) {
    // The maximum is an argument, so it is found before expShiftScalar starts overwriting x.
    // Subtracting it makes the largest exponent 0: for finite input no term exceeds 1 and the sum
    // is at least 1. {1000, 1000} becomes {1, 1}, sum 2, result {0.5, 0.5}, where e^1000 itself
    // would overflow.
    const float inv = 1.0f / expShiftScalar(x, n, rowMaxScalar(x, n));
    for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

float geluOf(float v) { return 0.5f * v * (1.0f + std::erf(v * float(M_SQRT1_2))); }

void geluScalar(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = geluOf(x[i]);
}

// For a very negative v the exponential overflows to infinity and the quotient becomes −0, which
// is the right limit; v = −100 already does so in fp32.
float siluOf(float v) { return v / (1.0f + std::exp(-v)); }

void siluScalar(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = siluOf(x[i]);
}

void siluMultiplyScalar(float* gate, const float* up, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) gate[i] = siluOf(gate[i]) * up[i];
}

// Rotates the pairs (i, i + half) for i in [from, half).
void rotatePairs(float* x, std::size_t half, std::size_t from, const float* cos, const float* sin) {
    for (std::size_t i = from; i < half; ++i) {
        // Both halves of the pair are read before either is written, since each result needs both
        // old values.
        const float a = x[i];
        const float b = x[i + half];
        x[i] = a * cos[i] - b * sin[i];
        x[i + half] = b * cos[i] + a * sin[i];
    }
}


// ---- AVX2 ---------------------------------------------------------------------------------

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// x · ½(1 + erf(x/√2)) through erfc(z) = t·e^(−z² + P(t)), t = 1/(1 + z/2) (fractional error
// below 1.2e-7 for every z ≥ 0): GELU = x − ½x·erfc(z) for x ≥ 0, ½x·erfc(z) below.
inline __m256 gelu8(__m256 x) {
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    // z is |x|/√2, because the erfc formula holds only for z ≥ 0; the sign of x comes back in the
    // final blend.
    const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(signMask, x), _mm256_set1_ps(0.70710678118654752f));
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(z, _mm256_set1_ps(0.5f), _mm256_set1_ps(1.0f)));
    // Horner evaluation of P(t), from the t^9 coefficient down to the constant term.
    __m256 p = _mm256_set1_ps(0.17087277f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.82215223f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.48851587f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.13520398f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.27886807f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.18628806f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.09678418f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.37409196f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.00002368f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.26551223f));
    const __m256 erfc = _mm256_mul_ps(t, simd::exp8(_mm256_fnmadd_ps(z, z, p)));
    // With h = ½x·erfc(|x|/√2), negative lanes are h itself and the others x − h. For x = 1,
    // erfc(0.7071) is about 0.3173, so h = 0.1587 and the result 0.8413; for x = −1 the result is
    // −0.1587. Taking erfc directly below zero avoids the cancellation in 1 + erf as erf nears −1.
    const __m256 half = _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.5f)), erfc);
    // The ordered comparison is false for NaN, so such a lane takes x − h and stays NaN.
    const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_blendv_ps(_mm256_sub_ps(x, half), half, negative);
}

inline __m256 silu8(__m256 x) {
    const __m256 e = simd::exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// The rows' tails take the scalar reference's element formula, so they see the same maths.
template <class Vector, class Scalar>
inline void mapInPlace(float* x, std::size_t n, Vector vector, Scalar scalar) {
    // Both callables must compute the same function. With n = 19 the vector form covers elements 0
    // to 15 and the scalar form 16 to 18.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, vector(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) x[i] = scalar(x[i]);
}

// Sums whole vectors only and leaves i at the first element not yet added; the caller must add the
// rest. For n = 29 one step of 16 and one of 8 leave i = 24 and five elements over.
float sumAvx2(const float* x, std::size_t n, std::size_t& i) {
    // Two independent accumulators let additions overlap instead of each waiting for the last. The
    // order of summation differs from the scalar body, so the last bits may too.
    __m256 a = _mm256_setzero_ps(), b = a;
    for (i = 0; i + 16 <= n; i += 16) {
        a = _mm256_add_ps(a, _mm256_loadu_ps(x + i));
        b = _mm256_add_ps(b, _mm256_loadu_ps(x + i + 8));
    }
    for (; i + 8 <= n; i += 8) a = _mm256_add_ps(a, _mm256_loadu_ps(x + i));
    return simd::horizontalSum(_mm256_add_ps(a, b));
}

// Σ (x − c)², in vectors.
float squaresAvx2(const float* x, std::size_t n, float c, std::size_t& i) {
    // Same contract as sumAvx2: i is set afresh and ends at the first element left for the caller.
    // A centre of 0 gives the plain sum of squares that RMS norm needs.
    const __m256 cv = _mm256_set1_ps(c);
    __m256 a = _mm256_setzero_ps(), b = a;
    for (i = 0; i + 16 <= n; i += 16) {
        const __m256 u = _mm256_sub_ps(_mm256_loadu_ps(x + i), cv);
        const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i + 8), cv);
        a = _mm256_fmadd_ps(u, u, a);
        b = _mm256_fmadd_ps(v, v, b);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 u = _mm256_sub_ps(_mm256_loadu_ps(x + i), cv);
        a = _mm256_fmadd_ps(u, u, a);
    }
    return simd::horizontalSum(_mm256_add_ps(a, b));
}

void layerNormAvx2(const float* x, float* y, std::size_t n, const float* gamma, const float* beta, float eps) {
    std::size_t i;
    float sum = sumAvx2(x, n, i);
    for (; i < n; ++i) sum += x[i];
    const float mean = sum / float(n);
    // This call rewinds i to 0 and moves it to the tail again, so the mean has to be finished with
    // the old i first.
    float squares = squaresAvx2(x, n, mean, i);
    for (; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
    const float inv = 1.0f / std::sqrt(squares / float(n) + eps);
    const __m256 m = _mm256_set1_ps(mean), s = _mm256_set1_ps(inv);
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), m), s);
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(v, _mm256_loadu_ps(gamma + i), _mm256_loadu_ps(beta + i)));
    }
    for (; i < n; ++i) y[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

void rmsNormAvx2(const float* x, float* y, std::size_t n, const float* weight, float eps) {
    std::size_t i;
    float squares = squaresAvx2(x, n, 0.0f, i);
    for (; i < n; ++i) squares += x[i] * x[i];
    const float inv = 1.0f / std::sqrt(squares / float(n) + eps);
    const __m256 s = _mm256_set1_ps(inv);
    for (i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), s), _mm256_loadu_ps(weight + i)));
    for (; i < n; ++i) y[i] = x[i] * inv * weight[i];
}

float rowMaxAvx2(const float* x, std::size_t n) {
    std::size_t i = 0;
    __m256 mv = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (; i + 8 <= n; i += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(x + i));
    // A row shorter than eight leaves the vector at −inf, and the scalar loop alone decides the
    // result.
    float max = simd::horizontalMax(mv);
    for (; i < n; ++i) max = std::max(max, x[i]);
    return max;
}

float expShiftAvx2(float* x, std::size_t n, float shift) {
    std::size_t i = 0;
    const __m256 m = _mm256_set1_ps(shift);
    __m256 sv = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        const __m256 e = simd::exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
        _mm256_storeu_ps(x + i, e);
        sv = _mm256_add_ps(sv, e);
    }
    float sum = simd::horizontalSum(sv);
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - shift);
        sum += x[i];
    }
    return sum;
}

void softmaxAvx2(float* x, std::size_t n) {
    // As in the scalar body, the maximum is taken before the exponentials replace the row.
    const float inv = 1.0f / expShiftAvx2(x, n, rowMaxAvx2(x, n));
    mapInPlace(x, n, [&](__m256 v) { return _mm256_mul_ps(v, _mm256_set1_ps(inv)); }, [&](float v) { return v * inv; });
}

void siluMultiplyAvx2(float* gate, const float* up, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(gate + i, _mm256_mul_ps(silu8(_mm256_loadu_ps(gate + i)), _mm256_loadu_ps(up + i)));
    for (; i < n; ++i) gate[i] = siluOf(gate[i]) * up[i];
}

void ropeRotateHalfAvx2(float* x, std::size_t dim, const float* cos, const float* sin) {
    const std::size_t half = dim / 2;
    std::size_t i = 0;
    for (; i + 8 <= half; i += 8) {
        // All four loads come before the stores, as both outputs use the old a and b. The two
        // halves are separate ranges of x, so the vectors never overlap while i + 8 ≤ half.
        const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + half);
        const __m256 c = _mm256_loadu_ps(cos + i), s = _mm256_loadu_ps(sin + i);
        _mm256_storeu_ps(x + i, _mm256_fmsub_ps(a, c, _mm256_mul_ps(b, s)));
        _mm256_storeu_ps(x + i + half, _mm256_fmadd_ps(b, c, _mm256_mul_ps(a, s)));
    }
    // Continues at the first pair the vectors did not reach, or does nothing when half is a
    // multiple of 8.
    rotatePairs(x, half, i, cos, sin);
}

void addAvx2(float* x, const float* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) x[i] += y[i];
}

#pragma GCC pop_options

// Rows per chunk of the row-parallel forms: about 32 K floats of work, at least one row.
std::size_t rowGrain(std::size_t n) { return std::max<std::size_t>(1, (std::size_t(1) << 15) / std::max<std::size_t>(1, n)); }

// These comparisons rely on the KernelPath enumerators being in ascending order. On the Avx512
// path avx2() is true as well, so kernels without an AVX-512 body fall to AVX2, and functions that
// have one must test avx512() first.
bool avx2() { return kernelPath() >= KernelPath::Avx2; }
bool avx512() { return kernelPath() >= KernelPath::Avx512; }

}  // namespace

void layerNorm(const float* x, float* y, std::size_t n, const float* gamma, const float* beta, float eps) {
    // An empty row would divide by n = 0 in the statistics.
    if (n == 0) return;
    if (avx512())
        rows_avx512::layerNorm(x, y, n, gamma, beta, eps);
    else if (avx2())
        layerNormAvx2(x, y, n, gamma, beta, eps);
    else
        layerNormScalar(x, y, n, gamma, beta, eps);
}

void rmsNorm(const float* x, float* y, std::size_t n, const float* weight, float eps) {
    if (n == 0) return;
    if (avx2())
        rmsNormAvx2(x, y, n, weight, eps);
    else
        rmsNormScalar(x, y, n, weight, eps);
}

void softmax(float* x, std::size_t n) {
    if (n == 0) return;
    if (avx512())
        rows_avx512::softmax(x, n);
    else if (avx2())
        softmaxAvx2(x, n);
    else
        softmaxScalar(x, n);
}

float rowMax(const float* x, std::size_t n) { return avx2() ? rowMaxAvx2(x, n) : rowMaxScalar(x, n); }

// To merge one softmax across blocks, every block must use the same shift, the overall maximum,
// and be scaled by the inverse of the summed results. Blocks {0} and {1} with shift 1 return
// 0.3679 and 1; dividing by 1.3679 gives 0.2689 and 0.7311.
float expShift(float* x, std::size_t n, float shift) {
    return avx2() ? expShiftAvx2(x, n, shift) : expShiftScalar(x, n, shift);
}

void gelu(float* x, std::size_t n) {
    if (avx512())
        rows_avx512::gelu(x, n);
    else if (avx2())
        mapInPlace(x, n, gelu8, geluOf);
    else
        geluScalar(x, n);
}

void silu(float* x, std::size_t n) {
    if (avx2())
        mapInPlace(x, n, silu8, siluOf);
    else
        siluScalar(x, n);
}

void siluMultiply(float* gate, const float* up, std::size_t n) {
    if (avx2())
        siluMultiplyAvx2(gate, up, n);
    else
        siluMultiplyScalar(gate, up, n);
}

void ropeAngles(std::size_t position, std::size_t dim, float theta, float* cos, float* sin) {
    // cos and sin each receive dim/2 values. With dim = 4 and theta = 10000 the frequencies are 1
    // and 0.01, so position 3 gives angles 3 and 0.03; position 0 gives cos 1 and sin 0, a
    // rotation that changes nothing.
    const std::size_t half = dim / 2;
    for (std::size_t i = 0; i < half; ++i) {
        // in double: positions reach 10^5 and theta 5·10^6, where fp32 angles lose whole radians
        const double inverseFrequency = std::pow(double(theta), -2.0 * double(i) / double(dim));
        const double angle = double(position) * inverseFrequency;
        cos[i] = float(std::cos(angle));
        sin[i] = float(std::sin(angle));
    }
}

void ropeRotateHalf(float* x, std::size_t dim, const float* cos, const float* sin) {
    if (avx2())
        ropeRotateHalfAvx2(x, dim, cos, sin);
    else
        rotatePairs(x, dim / 2, 0, cos, sin);
}

void add(float* x, const float* y, std::size_t n) {
    if (avx512()) {
        rows_avx512::add(x, y, n);
        return;
    }
    if (avx2()) {
        addAvx2(x, y, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

void layerNormRows(ComputePool& pool, std::size_t rows, const float* x, std::size_t ldx, float* y, std::size_t ldy,
                   std::size_t n, const float* gamma, const float* beta, float eps) {
    // Strides count floats, not bytes, and output rows must not overlap because chunks run at
    // once. The grain shrinks as rows grow: 32 rows for n = 1024, and 1 once n passes 16384.
    pool.parallelFor(rows, rowGrain(n), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) layerNorm(x + i * ldx, y + i * ldy, n, gamma, beta, eps);
    });
}

void layerNormRowsBf16(ComputePool& pool, std::size_t rows, const float* x, std::size_t ldx, std::uint16_t* y,
                       std::size_t ldy, std::size_t n, const float* gamma, const float* beta, float eps) {
    pool.parallelFor(rows, rowGrain(n), [&](std::size_t begin, std::size_t end) {
        // Each thread keeps its own scratch row between chunks and calls, so resize allocates only
        // when n outgrows what that thread has held before.
        thread_local std::vector<float> row;
        row.resize(n);
        for (std::size_t i = begin; i < end; ++i) {
            // The norm is computed in fp32 and narrowed only at the end; ldy here counts 16-bit
            // elements.
            layerNorm(x + i * ldx, row.data(), n, gamma, beta, eps);
            fromFloat(row.data(), y + i * ldy, DType::BF16, n);
        }
    });
}

void addRows(ComputePool& pool, std::size_t rows, float* x, std::size_t ldx, const float* y, std::size_t ldy,
             std::size_t n) {
    // Each chunk writes only its own rows of x, while y is only read.
    pool.parallelFor(rows, rowGrain(n), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) add(x + i * ldx, y + i * ldy, n);
    });
}

}  // namespace lark::engines
