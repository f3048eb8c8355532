#include "engines/qwen/Attention.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <iterator>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "engines/compute/Convert.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/RowKernels.hpp"
#include "engines/compute/Simd.hpp"

namespace lark::engines::qwen {
namespace {

constexpr float kHidden = -std::numeric_limits<float>::infinity();

// ---- small row kernels: a · b and y += s · x -------------------------------------------------

float dotScalar(const float* a, const float* b, std::size_t n) {
    float partial[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t l = 0; l < 8; ++l) partial[l] += a[i + l] * b[i + l];
    }
    float sum = 0;
    for (; i < n; ++i) sum += a[i] * b[i];
    for (float p : partial) sum += p;
    return sum;
}

void axpyScalar(float* y, float s, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += s * x[i];
}

__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    const __m256 s = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    float sum = _mm_cvtss_f32(h);
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

__attribute__((target("avx2,fma"))) void axpyAvx2(float* y, float s, const float* x, std::size_t n) {
    const __m256 sv = _mm256_set1_ps(s);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(sv, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += s * x[i];
}

// Asks for the cache lines of `bytes` bytes at p ahead of their use: a slot's rows lie a page
// apart from other conversations' data, where the hardware's prefetchers stop.
void prefetchRow(const void* p, std::size_t bytes) {
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(static_cast<const char*>(p) + at);
}

// A group of query heads against one key-value head's row: out[g] = q_g · k, and acc_g += p_g · v
// for g < count (the heads' rows of q and of acc follow one another, d floats each; p_g lies
// pStride floats apart). The AVX2 bodies take four heads at a time, loading k or v once for them.
void groupDotScalar(const float* q, std::size_t count, std::size_t d, const float* k, float* out) {
    for (std::size_t g = 0; g < count; ++g) out[g] = dotScalar(q + g * d, k, d);
}

void groupAxpyScalar(float* acc, std::size_t count, std::size_t d, const float* p, std::size_t pStride,
                     const float* v) {
    for (std::size_t g = 0; g < count; ++g) {
        if (p[g * pStride] != 0.0f) axpyScalar(acc + g * d, p[g * pStride], v, d);
    }
}

// The 8 elements at c of a key row: fp32, BF16 or F16 widened in registers.
struct Fp32Row {
    const float* k;
    __attribute__((target("avx2,fma,f16c"))) __m256 operator()(std::size_t c) const { return _mm256_loadu_ps(k + c); }
};
struct Bf16Row {
    const std::uint16_t* k;
    __attribute__((target("avx2,fma,f16c"))) __m256 operator()(std::size_t c) const {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + c));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
    }
};
struct F16Row {
    const std::uint16_t* k;
    __attribute__((target("avx2,fma,f16c"))) __m256 operator()(std::size_t c) const {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + c)));
    }
};

// out[0..3] = the sums of a0 … a3's lanes, side by side.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void storeSums4(__m256 a0, __m256 a1, __m256 a2,
                                                                                __m256 a3, float* out) {
    const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
}

// out[g] = q_g · k for `count` heads (d a multiple of 8), four heads against each load of k. With
// d a multiple of 16 each head sums its even and odd 8 columns apart: four sums, d / 8 deep, left
// the pass waiting on the multiply-add's latency (7–15 % more time at a span of 4096, Zen 2).
template <class Row>
__attribute__((target("avx2,fma,f16c"))) void groupDotsAvx2(const float* q, std::size_t count, std::size_t d, Row k,
                                                            float* out) {
    std::size_t g = 0;
    for (; d % 16 == 0 && g + 4 <= count; g += 4) {
        __m256 a[4][2];
        for (auto& head : a) head[0] = head[1] = _mm256_setzero_ps();
        const float* q0 = q + g * d;
        for (std::size_t c = 0; c < d; c += 16) {
            const __m256 k0 = k(c), k1 = k(c + 8);
            for (std::size_t h = 0; h < 4; ++h) {
                a[h][0] = _mm256_fmadd_ps(_mm256_loadu_ps(q0 + h * d + c), k0, a[h][0]);
                a[h][1] = _mm256_fmadd_ps(_mm256_loadu_ps(q0 + h * d + c + 8), k1, a[h][1]);
            }
        }
        storeSums4(_mm256_add_ps(a[0][0], a[0][1]), _mm256_add_ps(a[1][0], a[1][1]),
                   _mm256_add_ps(a[2][0], a[2][1]), _mm256_add_ps(a[3][0], a[3][1]), out + g);
    }
    for (; g + 4 <= count; g += 4) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const float* q0 = q + g * d;
        for (std::size_t c = 0; c < d; c += 8) {
            const __m256 kv = k(c);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q0 + c), kv, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q0 + d + c), kv, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(q0 + 2 * d + c), kv, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(q0 + 3 * d + c), kv, a3);
        }
        storeSums4(a0, a1, a2, a3, out + g);
    }
    for (; g < count; ++g) {
        __m256 a = _mm256_setzero_ps();
        for (std::size_t c = 0; c < d; c += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(q + g * d + c), k(c), a);
        __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        out[g] = _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
    }
}

__attribute__((target("avx2,fma"))) void groupDotAvx2(const float* q, std::size_t count, std::size_t d,
                                                      const float* k, float* out) {
    if (d % 8 == 0) {
        groupDotsAvx2(q, count, d, Fp32Row{k}, out);
        return;
    }
    for (std::size_t g = 0; g < count; ++g) out[g] = dotAvx2(q + g * d, k, d);
}

// The same over the key's 16-bit row (d a multiple of 8), widened as it is read.
void keyDotsAvx2(const float* q, std::size_t count, std::size_t d, const std::uint16_t* key, DType type,
                 float* out) {
    if (type == DType::F16)
        groupDotsAvx2(q, count, d, F16Row{key}, out);
    else
        groupDotsAvx2(q, count, d, Bf16Row{key}, out);
}

// out[h · stride + r] = scale · q_h · key_r for four query heads h of one key-value head against
// three key rows r (d a multiple of 8): each head's 8 columns of q loaded once for the three rows,
// twelve sums in registers (with the three rows and q, all sixteen). One row at a time, the loads
// of q (eight a step against eight multiply-adds) bound the pass: this body alone took a key and
// key-value head in cache from 58 to 50 ns (Zen 2).
template <class Row>
__attribute__((target("avx2,fma,f16c"))) void keyDots3Body(const float* q, std::size_t d,
                                                           const std::uint16_t* const* key, float scale, float* out,
                                                           std::size_t stride) {
    __m256 a[4][3];
    for (auto& head : a) head[0] = head[1] = head[2] = _mm256_setzero_ps();
    const Row k0{key[0]}, k1{key[1]}, k2{key[2]};
    for (std::size_t c = 0; c < d; c += 8) {
        const __m256 r0 = k0(c), r1 = k1(c), r2 = k2(c);
        for (std::size_t h = 0; h < 4; ++h) {
            const __m256 qv = _mm256_loadu_ps(q + h * d + c);
            a[h][0] = _mm256_fmadd_ps(qv, r0, a[h][0]);
            a[h][1] = _mm256_fmadd_ps(qv, r1, a[h][1]);
            a[h][2] = _mm256_fmadd_ps(qv, r2, a[h][2]);
        }
    }
    for (std::size_t r = 0; r < 3; ++r) {
        alignas(16) float sums[4];
        storeSums4(a[0][r], a[1][r], a[2][r], a[3][r], sums);
        for (std::size_t h = 0; h < 4; ++h) out[h * stride + r] = sums[h] * scale;
    }
}

void keyDots3Avx2(const float* q, std::size_t d, const std::uint16_t* const* key, DType type, float scale, float* out,
                  std::size_t stride) {
    if (type == DType::F16)
        keyDots3Body<F16Row>(q, d, key, scale, out, stride);
    else
        keyDots3Body<Bf16Row>(q, d, key, scale, out, stride);
}

__attribute__((target("avx2,fma"))) void groupAxpyAvx2(float* acc, std::size_t count, std::size_t d,
                                                       const float* p, std::size_t pStride, const float* v) {
    std::size_t g = 0;
    for (; g + 4 <= count && d % 8 == 0; g += 4) {
        const __m256 p0 = _mm256_set1_ps(p[g * pStride]), p1 = _mm256_set1_ps(p[(g + 1) * pStride]);
        const __m256 p2 = _mm256_set1_ps(p[(g + 2) * pStride]), p3 = _mm256_set1_ps(p[(g + 3) * pStride]);
        float* a = acc + g * d;
        for (std::size_t c = 0; c < d; c += 8) {
            const __m256 vv = _mm256_loadu_ps(v + c);
            _mm256_storeu_ps(a + c, _mm256_fmadd_ps(p0, vv, _mm256_loadu_ps(a + c)));
            _mm256_storeu_ps(a + d + c, _mm256_fmadd_ps(p1, vv, _mm256_loadu_ps(a + d + c)));
            _mm256_storeu_ps(a + 2 * d + c, _mm256_fmadd_ps(p2, vv, _mm256_loadu_ps(a + 2 * d + c)));
            _mm256_storeu_ps(a + 3 * d + c, _mm256_fmadd_ps(p3, vv, _mm256_loadu_ps(a + 3 * d + c)));
        }
    }
    for (; g < count; ++g) {
        if (p[g * pStride] != 0.0f) axpyAvx2(acc + g * d, p[g * pStride], v, d);
    }
}

struct RowKernels {
    void (*axpy)(float*, float, const float*, std::size_t);
    void (*groupDot)(const float*, std::size_t, std::size_t, const float*, float*);
    void (*groupAxpy)(float*, std::size_t, std::size_t, const float*, std::size_t, const float*);
};

RowKernels rowKernels() {
    if (kernelPath() >= KernelPath::Avx2) return {axpyAvx2, groupDotAvx2, groupAxpyAvx2};
    return {axpyScalar, groupDotScalar, groupAxpyScalar};
}

// ---- the span of keys a step sees --------------------------------------------------------------

class Span {
public:
    Span(const AttentionShape& shape, const AttentionStep& step, const std::uint16_t* keys,
         const std::uint16_t* values)
        : cache_(step.cache), layer_(step.layer), start_(step.start), cached_(step.cache.cached()),
          width_(shape.kvHeads * shape.headDim), d_(shape.headDim), keys_(keys), values_(values),
          rotating_(step.cache.maxSize().has_value()),
          window_(rotating_ ? *step.cache.maxSize() - step.cache.keep() : 0) {}

    std::size_t size(std::size_t tokens) const { return cached_ + tokens; }
    std::size_t cached() const { return cached_; }
    bool rotating() const { return rotating_; }

    const std::uint16_t* key(std::size_t kv, std::size_t j) const {
        return j < cached_ ? cache_.keys(layer_, j) + kv * d_ : keys_ + (j - cached_) * width_ + kv * d_;
    }
    const std::uint16_t* value(std::size_t kv, std::size_t j) const {
        return j < cached_ ? cache_.values(layer_, j) + kv * d_ : values_ + (j - cached_) * width_ + kv * d_;
    }
    // The absolute position of key j.
    std::size_t position(std::size_t j) const { return j < cached_ ? cache_.slotPosition(j) : start_ + (j - cached_); }
    // Whether every query of the step's [i0, i1) sees every key of [j0, j1): the keys lie at or
    // before the first query, and the window (if any) reaches back to them from the last one.
    bool seesAll(std::size_t j0, std::size_t j1, std::size_t i0, std::size_t i1) const {
        if (j1 > cached_ && j1 - 1 - cached_ > i0) return false;
        if (!rotating_) return true;
        for (std::size_t j = j0; j < j1; ++j) {
            const std::size_t p = position(j);
            if (p >= cache_.keep() && start_ + i1 - 1 - p >= window_) return false;
        }
        return true;
    }
    // Whether no query of the step's [i0, …) sees any key of [j0, j1): cached keys all out of the
    // window already for the first query (a rotating cache's oldest slots, for a step's later
    // query blocks), none of them kept.
    bool seesNone(std::size_t j0, std::size_t j1, std::size_t i0) const {
        if (!rotating_ || j1 > cached_) return false;
        for (std::size_t j = j0; j < j1; ++j) {
            const std::size_t p = position(j);
            if (p < cache_.keep() || start_ + i0 - p < window_) return false;
        }
        return true;
    }
    // Whether the step's query i sees key j (KVCache::visible, inline).
    bool sees(std::size_t j, std::size_t i) const {
        std::size_t position;
        if (j >= cached_) {
            if (j - cached_ > i) return false;
            position = start_ + (j - cached_);
        } else {
            position = cache_.slotPosition(j);
        }
        return !rotating_ || position < cache_.keep() || start_ + i - position < window_;
    }

private:
    const KVCache& cache_;
    std::size_t layer_, start_, cached_, width_, d_;
    const std::uint16_t* keys_;
    const std::uint16_t* values_;
    bool rotating_;
    std::size_t window_;
};

// The values' pass on AVX2 (d a multiple of 16): acc[g · d + c] += Σ_j p[g · n + j] · value_j[c]
// for the `count` query heads g of key-value head kv over keys [j0, j0 + n ≤ kDecodeBlock), four
// heads × 16 columns held in registers across the keys, each value row widened as it is read (a
// missing fourth head weighs the values by zeros). The keys' value rows lie a slot apart in the
// cache, a power of two bytes: the 16 columns a pass takes of each fell into the same two sets of
// L1, so every read missed it (a quarter more time at a span of 4096). Each chunk of 32 keys'
// rows is first copied side by side (d at most kMaxStagedHead).
constexpr std::size_t kMaxStagedHead = 256;
template <class Row>
__attribute__((target("avx2,fma,f16c"))) void weightValuesAvx2(const Span& span, std::size_t j0, std::size_t n,
                                                               std::size_t kv, std::size_t d, const float* p,
                                                               std::size_t count, float* acc) {
    static const float kNone[kDecodeBlock] = {};
    constexpr std::size_t chunk = 32;
    alignas(64) std::uint16_t staged[chunk * kMaxStagedHead];
    for (std::size_t jc = 0; jc < n; jc += chunk) {
        const std::size_t m = std::min(chunk, n - jc);
        for (std::size_t j = 0; j < m; ++j) std::memcpy(staged + j * d, span.value(kv, j0 + jc + j), d * 2);
        for (std::size_t g = 0; g < count; g += 4) {
            const float* w[4];
            for (std::size_t h = 0; h < 4; ++h) w[h] = (g + h < count ? p + (g + h) * n : kNone) + jc;
            for (std::size_t c = 0; c < d; c += 16) {
                __m256 a[4][2];
                for (std::size_t h = 0; h < 4; ++h)
                    for (std::size_t half = 0; half < 2; ++half)
                        a[h][half] =
                            g + h < count ? _mm256_loadu_ps(acc + (g + h) * d + c + 8 * half) : _mm256_setzero_ps();
                for (std::size_t j = 0; j < m; ++j) {
                    const Row v{staged + j * d + c};
                    const __m256 v0 = v(0), v1 = v(8);
                    for (std::size_t h = 0; h < 4; ++h) {
                        const __m256 weight = _mm256_broadcast_ss(w[h] + j);
                        a[h][0] = _mm256_fmadd_ps(weight, v0, a[h][0]);
                        a[h][1] = _mm256_fmadd_ps(weight, v1, a[h][1]);
                    }
                }
                for (std::size_t h = 0; h < 4 && g + h < count; ++h)
                    for (std::size_t half = 0; half < 2; ++half)
                        _mm256_storeu_ps(acc + (g + h) * d + c + 8 * half, a[h][half]);
            }
        }
    }
}

// acc[g · d + c] += Σ_j p[g · n + j] · value_j[c] for the `count` query heads g of key-value head
// kv over keys [j0, j0 + n): two heads' rows held in registers across the keys, each key's value
// row widened from the cache's type once per pair (d a multiple of 16, at most 128).
constexpr std::size_t kMaxRegisterHead = 128;

// g++ 12 reports the AVX-512 intrinsics' own undefined pass-through operands as uninitialised
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// (V = d / 16 vectors a row, fixed at compile time so that the rows stay in registers)
template <std::size_t V>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c"))) void weightValuesBody(
    const Span& span, std::size_t j0, std::size_t n, std::size_t kv, std::size_t d, DType type, const float* p,
    std::size_t count, float* acc) {
    constexpr std::size_t vectors = V;
    const bool f16 = type == DType::F16;
    for (std::size_t g = 0; g < count; g += 2) {
        const bool two = g + 1 < count;
        __m512 a[2][V];
        for (std::size_t c = 0; c < vectors; ++c) {
            a[0][c] = _mm512_loadu_ps(acc + g * d + 16 * c);
            a[1][c] = two ? _mm512_loadu_ps(acc + (g + 1) * d + 16 * c) : _mm512_setzero_ps();
        }
        const float* p0 = p + g * n;
        const float* p1 = two ? p0 + n : p0;
        for (std::size_t j = 0; j < n; ++j) {
            if (p0[j] == 0.0f && p1[j] == 0.0f) continue;  // (hidden keys)
            const std::uint16_t* v = span.value(kv, j0 + j);
            const __m512 w0 = _mm512_set1_ps(p0[j]), w1 = _mm512_set1_ps(p1[j]);
            for (std::size_t c = 0; c < vectors; ++c) {
                const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16 * c));
                const __m512 value =
                    f16 ? _mm512_cvtph_ps(raw) : _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
                a[0][c] = _mm512_fmadd_ps(w0, value, a[0][c]);
                a[1][c] = _mm512_fmadd_ps(w1, value, a[1][c]);
            }
        }
        for (std::size_t c = 0; c < vectors; ++c) {
            _mm512_storeu_ps(acc + g * d + 16 * c, a[0][c]);
            if (two) _mm512_storeu_ps(acc + (g + 1) * d + 16 * c, a[1][c]);
        }
    }
}

// The four sums of a0 … a3, side by side: per 128-bit lane the lane's partial sums of the four
// side by side, then the lanes added.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c"), always_inline)) inline __m128 sum4(
    __m512 a0, __m512 a1, __m512 a2, __m512 a3) {
    const __m512 s01 = _mm512_add_ps(_mm512_unpacklo_ps(a0, a1), _mm512_unpackhi_ps(a0, a1));
    const __m512 s23 = _mm512_add_ps(_mm512_unpacklo_ps(a2, a3), _mm512_unpackhi_ps(a2, a3));
    const __m512d lo = _mm512_unpacklo_pd(_mm512_castps_pd(s01), _mm512_castps_pd(s23));
    const __m512d hi = _mm512_unpackhi_pd(_mm512_castps_pd(s01), _mm512_castps_pd(s23));
    const __m512 s = _mm512_add_ps(_mm512_castpd_ps(lo), _mm512_castpd_ps(hi));
    const __m256 half = _mm256_add_ps(_mm512_castps512_ps256(s), _mm512_extractf32x8_ps(s, 1));
    return _mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1));
}

// out[g] = q_g · key for the `count` query heads g of one key-value head (rows of d floats one
// after another), the key's 16-bit row widened in registers once for all of them (d a multiple of
// 16, at most 128); four heads' sums reduced together.
template <std::size_t V>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c"))) void keyDotsBody(
    const float* q, std::size_t count, std::size_t d, const std::uint16_t* key, DType type, float* out) {
    constexpr std::size_t vectors = V;
    __m512 k[V];
    for (std::size_t c = 0; c < vectors; ++c) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + 16 * c));
        k[c] = type == DType::F16 ? _mm512_cvtph_ps(raw)
                                  : _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
    }
    std::size_t g = 0;
    for (; g + 4 <= count; g += 4) {
        __m512 a[4];
        for (std::size_t h = 0; h < 4; ++h) {
            a[h] = _mm512_mul_ps(_mm512_loadu_ps(q + (g + h) * d), k[0]);
            for (std::size_t c = 1; c < vectors; ++c) a[h] = _mm512_fmadd_ps(_mm512_loadu_ps(q + (g + h) * d + 16 * c), k[c], a[h]);
        }
        _mm_storeu_ps(out + g, sum4(a[0], a[1], a[2], a[3]));
    }
    for (; g < count; ++g) {
        __m512 a = _mm512_mul_ps(_mm512_loadu_ps(q + g * d), k[0]);
        for (std::size_t c = 1; c < vectors; ++c) a = _mm512_fmadd_ps(_mm512_loadu_ps(q + g * d + 16 * c), k[c], a);
        out[g] = _mm512_reduce_add_ps(a);
    }
}

// out[g · stride + r] = scale · q_g · key_r for four query heads g of one key-value head against
// four key rows r: each head's vector of q loaded once for the four rows, so the loads of q per
// multiply-add fall to a quarter (one row at a time, the loads of q bound the pass, not the
// multiply-adds). Sixteen sums in registers, each row's four reduced together.
template <std::size_t V>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c"))) void keyDots4Body(
    const float* q, std::size_t d, const std::uint16_t* const* key, DType type, float scale, float* out,
    std::size_t stride) {
    constexpr std::size_t vectors = V;
    const bool f16 = type == DType::F16;
    __m512 a[4][4];  // [head][row]
    for (std::size_t c = 0; c < vectors; ++c) {
        __m512 k[4];
        for (std::size_t r = 0; r < 4; ++r) {
            const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key[r] + 16 * c));
            k[r] = f16 ? _mm512_cvtph_ps(raw) : _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
        }
        for (std::size_t h = 0; h < 4; ++h) {
            const __m512 qv = _mm512_loadu_ps(q + h * d + 16 * c);
            for (std::size_t r = 0; r < 4; ++r) a[h][r] = c == 0 ? _mm512_mul_ps(qv, k[r]) : _mm512_fmadd_ps(qv, k[r], a[h][r]);
        }
    }
    for (std::size_t r = 0; r < 4; ++r) {
        alignas(16) float sums[4];
        _mm_store_ps(sums, _mm_mul_ps(sum4(a[0][r], a[1][r], a[2][r], a[3][r]), _mm_set1_ps(scale)));
        for (std::size_t h = 0; h < 4; ++h) out[h * stride + r] = sums[h];
    }
}
#pragma GCC diagnostic pop

using WeightValues = void (*)(const Span&, std::size_t, std::size_t, std::size_t, std::size_t, DType, const float*,
                              std::size_t, float*);
constexpr WeightValues kWeightValues[] = {nullptr,
                                          weightValuesBody<1>,
                                          weightValuesBody<2>,
                                          weightValuesBody<3>,
                                          weightValuesBody<4>,
                                          weightValuesBody<5>,
                                          weightValuesBody<6>,
                                          weightValuesBody<7>,
                                          weightValuesBody<8>};
using KeyDots = void (*)(const float*, std::size_t, std::size_t, const std::uint16_t*, DType, float*);
constexpr KeyDots kKeyDots[] = {nullptr,        keyDotsBody<1>, keyDotsBody<2>, keyDotsBody<3>, keyDotsBody<4>,
                                keyDotsBody<5>, keyDotsBody<6>, keyDotsBody<7>, keyDotsBody<8>};
static_assert(std::size(kKeyDots) == kMaxRegisterHead / 16 + 1);
using KeyDots4 = void (*)(const float*, std::size_t, const std::uint16_t* const*, DType, float, float*, std::size_t);
constexpr KeyDots4 kKeyDots4[] = {nullptr,         keyDots4Body<1>, keyDots4Body<2>, keyDots4Body<3>, keyDots4Body<4>,
                                  keyDots4Body<5>, keyDots4Body<6>, keyDots4Body<7>, keyDots4Body<8>};
static_assert(std::size(kKeyDots4) == kMaxRegisterHead / 16 + 1);

void weightValuesAvx512(const Span& span, std::size_t j0, std::size_t n, std::size_t kv, std::size_t d, DType type,
                        const float* p, std::size_t count, float* acc) {
    kWeightValues[d / 16](span, j0, n, kv, d, type, p, count, acc);
}

void keyDotsAvx512(const float* q, std::size_t count, std::size_t d, const std::uint16_t* key, DType type,
                   float* out) {
    kKeyDots[d / 16](q, count, d, key, type, out);
}

// The softmax of one block of scores, in place and unnormalised: row becomes e^(s_j − max);
// returns {max, Σ}, or {−inf, 0} (and zeros) when the block shows the query nothing.
struct BlockSoftmax {
    float max;
    float sum;
};

BlockSoftmax blockSoftmax(float* row, std::size_t n) {
    const float max = rowMax(row, n);
    if (max == kHidden) {
        std::fill_n(row, n, 0.0f);
        return {kHidden, 0.0f};
    }
    return {max, expShift(row, n, max)};
}

// ---- decoding -----------------------------------------------------------------------------------

struct Partial {
    float max;
    float sum;
};

void decode(ComputePool& pool, const AttentionShape& shape, const AttentionStep& step, const Span& span,
            const float* q, float* out, AttentionScratch& scratch) {
    const std::size_t d = shape.headDim, heads = shape.heads, kvHeads = shape.kvHeads, group = heads / kvHeads;
    const std::size_t queries = step.tokens * heads;  // per key block: every query head of every token
    const std::size_t keys = span.size(step.tokens);
    const std::size_t blocks = (keys + kDecodeBlock - 1) / kDecodeBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const DType type = step.cache.type();
    // Query r = i · heads + h: token i, head h, of key-value head h / group; a key-value head's
    // group of query heads are neighbours.
    // per (block, query): the block's softmax and its weighted values
    std::vector<Partial> partials(blocks * queries);
    scratch.weighted.resize(std::max(scratch.weighted.size(), partials.size() * d));
    float* weighted = scratch.weighted.data();
    // The keys' and the values' passes in registers (AVX-512, a head of at most 128 in whole
    // vectors).
    const bool registerValues = kernelPath() >= KernelPath::Avx512 && d % 16 == 0 && d <= kMaxRegisterHead;
    // (on AVX2 the keys widened as the dot products read them)
    const bool registerKeys = registerValues || (kernelPath() >= KernelPath::Avx2 && d % 8 == 0);
    const bool avx2Values =
        !registerValues && kernelPath() >= KernelPath::Avx2 && d % 16 == 0 && d <= kMaxStagedHead;
    // Groups of four heads take several key rows at a time where the token sees them all: four
    // (AVX-512) or three (AVX2).
    const std::size_t rowsAtOnce = group != 4 ? 0 : registerValues ? 4 : registerKeys ? 3 : 0;
    // Items: (key block × a run of key-value heads), the heads split only as far as it takes to
    // give every thread an item. A short span's few rows are then read by every thread at once:
    // each key and value row misses the cache (the weights streamed through it since the last
    // step read them), and one thread reading a block of all heads waited on them one after
    // another (60 µs a layer at a span of 20, against a product's 100). A long span keeps whole
    // slots (every head's row, one stretch of memory) in one item: split by head, its rows of
    // 256 bytes each, 2 KB apart, took twice as long.
    const std::size_t splits = std::min(kvHeads, (pool.threads() + blocks - 1) / blocks);
    const std::size_t runHeads = (kvHeads + splits - 1) / splits, runs = (kvHeads + runHeads - 1) / runHeads;
    pool.parallelFor(blocks * runs, 1, [&](std::size_t begin, std::size_t end) {
        const RowKernels kernels = rowKernels();
        std::vector<float> row(runHeads * d), scores(step.tokens * runHeads * group * kDecodeBlock), dots(group);
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t block = item / runs, kv0 = (item % runs) * runHeads;
            const std::size_t heads0 = std::min(runHeads, kvHeads - kv0), width = heads0 * d;
            const std::size_t j0 = block * kDecodeBlock, n = std::min(kDecodeBlock, keys - j0);
            // scores[((i · heads0 + h) · group + g) · n + j]: token i's query head (kv0 + h) · group
            // + g against key j; a slot's rows of heads kv0 … lie side by side
            constexpr std::size_t kAhead = 8;  // rows fetched ahead of their use
            auto fetch = [&](std::size_t j) {
                prefetchRow(span.key(kv0, j0 + j), width * 2);
                prefetchRow(span.value(kv0, j0 + j), width * 2);
            };
            for (std::size_t j = 0; j < std::min(kAhead, n); ++j) fetch(j);
            std::size_t j = 0;
            for (; rowsAtOnce > 0 && j + rowsAtOnce <= n; j += rowsAtOnce) {
                // (AVX2: the rows ahead fetched a head's part at a time, spread over the pass; the
                // three slots' 12 KB asked for at once were 8 % slower on 2 threads than one row
                // at a time)
                if (rowsAtOnce == 4)
                    for (std::size_t r = 0; r < 4; ++r)
                        if (j + r + kAhead < n) fetch(j + r + kAhead);
                for (std::size_t i = 0; i < step.tokens; ++i) {
                    bool all = true;
                    for (std::size_t r = 0; r < rowsAtOnce; ++r) all = all && span.sees(j0 + j + r, i);
                    for (std::size_t h = 0; h < heads0; ++h) {
                        const float* qh = q + (i * heads + (kv0 + h) * group) * d;
                        float* to = &scores[((i * heads0 + h) * group) * n + j];
                        if (rowsAtOnce == 3 && i == 0)
                            for (std::size_t r = 0; r < 3 && j + r + kAhead < n; ++r) {
                                prefetchRow(span.key(kv0 + h, j0 + j + r + kAhead), d * 2);
                                prefetchRow(span.value(kv0 + h, j0 + j + r + kAhead), d * 2);
                            }
                        if (all) {
                            const std::uint16_t* rows[4];
                            for (std::size_t r = 0; r < rowsAtOnce; ++r) rows[r] = span.key(kv0 + h, j0 + j + r);
                            if (registerValues)
                                kKeyDots4[d / 16](qh, d, rows, type, scale, to, n);
                            else
                                keyDots3Avx2(qh, d, rows, type, scale, to, n);
                            continue;
                        }
                        for (std::size_t r = 0; r < rowsAtOnce; ++r) {
                            const bool seen = span.sees(j0 + j + r, i);
                            const std::uint16_t* key = span.key(kv0 + h, j0 + j + r);
                            if (seen && registerValues)
                                keyDotsAvx512(qh, group, d, key, type, dots.data());
                            else if (seen)
                                keyDotsAvx2(qh, group, d, key, type, dots.data());
                            for (std::size_t g = 0; g < group; ++g) to[g * n + r] = seen ? dots[g] * scale : kHidden;
                        }
                    }
                }
            }
            for (; j < n; ++j) {
                if (j + kAhead < n) fetch(j + kAhead);
                const std::uint16_t* key = span.key(kv0, j0 + j);
                if (!registerKeys) toFloat(key, type, row.data(), width);
                for (std::size_t i = 0; i < step.tokens; ++i) {
                    const bool seen = span.sees(j0 + j, i);
                    for (std::size_t h = 0; h < heads0; ++h) {
                        const float* qh = q + (i * heads + (kv0 + h) * group) * d;
                        if (seen && registerValues)
                            keyDotsAvx512(qh, group, d, key + h * d, type, dots.data());
                        else if (seen && registerKeys)
                            keyDotsAvx2(qh, group, d, key + h * d, type, dots.data());
                        else if (seen)
                            kernels.groupDot(qh, group, d, &row[h * d], dots.data());
                        for (std::size_t g = 0; g < group; ++g)
                            scores[((i * heads0 + h) * group + g) * n + j] = seen ? dots[g] * scale : kHidden;
                    }
                }
            }
            for (std::size_t i = 0; i < step.tokens; ++i) {
                const std::size_t r0 = i * heads + kv0 * group;  // the first query row of the run
                Partial* partial = &partials[block * queries + r0];
                float* acc = &weighted[(block * queries + r0) * d];
                std::fill_n(acc, heads0 * group * d, 0.0f);
                float* p = &scores[i * heads0 * group * n];
                for (std::size_t r = 0; r < heads0 * group; ++r) {
                    const BlockSoftmax s = blockSoftmax(p + r * n, n);
                    partial[r] = {s.max, s.sum};
                }
                if (registerValues) {
                    for (std::size_t h = 0; h < heads0; ++h)
                        weightValuesAvx512(span, j0, n, kv0 + h, d, type, p + h * group * n, group, acc + h * group * d);
                    continue;
                }
                if (avx2Values) {
                    for (std::size_t h = 0; h < heads0; ++h) {
                        if (type == DType::F16)
                            weightValuesAvx2<F16Row>(span, j0, n, kv0 + h, d, p + h * group * n, group, acc + h * group * d);
                        else
                            weightValuesAvx2<Bf16Row>(span, j0, n, kv0 + h, d, p + h * group * n, group, acc + h * group * d);
                    }
                    continue;
                }
                for (std::size_t j = 0; j < n; ++j) {
                    toFloat(span.value(kv0, j0 + j), type, row.data(), width);
                    for (std::size_t h = 0; h < heads0; ++h)
                        kernels.groupAxpy(acc + h * group * d, group, d, p + h * group * n + j, n, &row[h * d]);
                }
            }
        }
    });
    // Merge the blocks: out = Σ_b sum_b · e^(max_b − M) · weighted_b / Σ_b sum_b · e^(max_b − M),
    // the queries on the pool once a long span's blocks make it worth a hand-off (on the caller
    // alone, the merge of a long span's blocks left the pool's threads idle long enough to sleep
    // before the next product).
    const RowKernels kernels = rowKernels();
    const std::size_t grain = blocks >= 4 ? 4 : queries;
    pool.parallelFor(queries, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            float* o = out + r * d;
            std::fill_n(o, d, 0.0f);
            float top = kHidden;
            for (std::size_t b = 0; b < blocks; ++b) top = std::max(top, partials[b * queries + r].max);
            float total = 0;
            for (std::size_t b = 0; b < blocks; ++b) {
                const Partial& part = partials[b * queries + r];
                if (part.max == kHidden) continue;
                const float weight = std::exp(part.max - top);
                total += part.sum * weight;
                kernels.axpy(o, weight, &weighted[(b * queries + r) * d], d);
            }
            if (total > 0)
                for (std::size_t c = 0; c < d; ++c) o[c] /= total;
        }
    });
}

// ---- prefill ------------------------------------------------------------------------------------

// One (key-value head × block of queries) item: its queries' rows of q (qStride floats apart, the
// group of heads side by side), the head's fp32 keys and values ([keys][d]) and where its output
// goes (rows as q's).
struct PrefillItem {
    std::size_t d, ldk, group, i0, queries, qStride;
    float scale;  // of the queries: 1/√d · log2 e
    const float* q;
    const float* keys;
    const float* values;
    float* out;
};

// Floats past a row of the fp32 keys and values and of an item's buffers: rows 2^k bytes apart
// (heads of 128, blocks of 128 rows) fall into a few of the L1's sets, and the columns a tile walks
// down missed it (the AVX2 body 35 → 42 GMAC/s on one core with this skew of one line).
constexpr std::size_t kSkew = 16;

// A thread's working memory for its items, kept from step to step.
struct PrefillBuffers {
    std::vector<float> qT, sT, oT, top, total, old;
    // qT[c · ld + r], oT likewise (d rows), sT[j · ld + r] (a key block), the rows' running
    // maximum, sum and rescaling factor.
    void reserve(std::size_t d, std::size_t ld) {
        for (auto* v : {&qT, &oT}) v->resize(std::max(v->size(), d * ld));
        sT.resize(std::max(sT.size(), kPrefillBlock * ld));
        for (auto* v : {&top, &total, &old}) v->resize(std::max(v->size(), ld));
    }
};

namespace prefill_scalar {
struct Scalar {
    using type = float;
    static constexpr std::size_t width = 1, vectors = 2, tileKeys = 6;
    static float zero() { return 0.0f; }
    static float set1(float f) { return f; }
    static float load(const float* p) { return *p; }
    static void store(float* p, float v) { *p = v; }
    static float fma(float a, float b, float c) { return a * b + c; }
    static float mul(float a, float b) { return a * b; }
    static float add(float a, float b) { return a + b; }
    static float sub(float a, float b) { return a - b; }
    static float max(float a, float b) { return a > b ? a : b; }
    static float exp2(float v) { return std::exp2(v); }
    static float hiddenToZero(float v) { return v == kHidden ? 0.0f : v; }
};
#include "engines/qwen/AttentionPrefillBody.hpp"
void attend(const Span& span, const PrefillItem& item, PrefillBuffers& buffers) { attendItem<Scalar>(span, item, buffers); }
}  // namespace prefill_scalar

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
namespace prefill_avx2 {
struct Avx2 : simd::Avx2Lanes {
    // 12 accumulators, two registers of rows and a broadcast: 15 of the 16 registers
    static constexpr std::size_t vectors = 2, tileKeys = 6;
    static __m256 hiddenToZero(__m256 v) { return _mm256_andnot_ps(_mm256_cmp_ps(v, set1(kHidden), _CMP_EQ_OQ), v); }
};
#include "engines/qwen/AttentionPrefillBody.hpp"
void attend(const Span& span, const PrefillItem& item, PrefillBuffers& buffers) { attendItem<Avx2>(span, item, buffers); }
}  // namespace prefill_avx2
#pragma GCC pop_options

// (g++ 12 reports the AVX-512 intrinsics' own undefined pass-through operands as uninitialised)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")
namespace prefill_avx512 {
struct Avx512 : simd::Avx512Lanes {
    // 24 accumulators, two registers of rows and a broadcast of the 32 registers
    static constexpr std::size_t vectors = 2, tileKeys = 12;
    static __m512 hiddenToZero(__m512 v) {
        return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, set1(kHidden), _CMP_NEQ_UQ), v);
    }
};
#include "engines/qwen/AttentionPrefillBody.hpp"
void attend(const Span& span, const PrefillItem& item, PrefillBuffers& buffers) { attendItem<Avx512>(span, item, buffers); }
}  // namespace prefill_avx512
#pragma GCC pop_options
#pragma GCC diagnostic pop

void prefill(ComputePool& pool, const AttentionShape& shape, const AttentionStep& step, const Span& span,
             const float* q, float* out, AttentionScratch& scratch) {
    const std::size_t d = shape.headDim, heads = shape.heads, group = heads / shape.kvHeads;
    const std::size_t S = step.tokens, keys = span.size(S);
    const float scale = std::numbers::log2e_v<float> / std::sqrt(static_cast<float>(d));  // (see PrefillItem)
    const DType type = step.cache.type();

    // Every key and value once as fp32: [kvHeads][keys][ldk].
    const std::size_t ldk = d + kSkew, floats = shape.kvHeads * keys * ldk;
    scratch.keys.resize(std::max(scratch.keys.size(), floats));
    scratch.values.resize(std::max(scratch.values.size(), floats));
    float* k = scratch.keys.data();
    float* v = scratch.values.data();
    constexpr std::size_t kRowsPerItem = 64;
    const std::size_t rowBlocks = (keys + kRowsPerItem - 1) / kRowsPerItem;
    pool.parallelFor(shape.kvHeads * rowBlocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t kv = item / rowBlocks;
            const std::size_t j0 = (item % rowBlocks) * kRowsPerItem;
            for (std::size_t j = j0; j < std::min(keys, j0 + kRowsPerItem); ++j) {
                toFloat(span.key(kv, j), type, &k[(kv * keys + j) * ldk], d);
                toFloat(span.value(kv, j), type, &v[(kv * keys + j) * ldk], d);
            }
        }
    });

    // Items: (key-value head × block of kQueryBlock queries); the group of query heads that share
    // the key-value head run as one block of rows, r = i · group + g for query i and head g, so
    // each key and value is read once for all of them.
    const std::size_t queryBlocks = (S + kQueryBlock - 1) / kQueryBlock;
    const std::size_t kvHeads = shape.kvHeads;
    const auto body = kernelPath() >= KernelPath::Avx512 ? prefill_avx512::attend
                      : kernelPath() >= KernelPath::Avx2 ? prefill_avx2::attend
                                                          : prefill_scalar::attend;  // (prefillBody() names it)
    pool.parallelFor(kvHeads * queryBlocks, 1, [&](std::size_t begin, std::size_t end) {
        thread_local PrefillBuffers buffers;
        for (std::size_t item = begin; item < end; ++item) {
            // A key-value head's query blocks one after another, so the threads share the head's
            // keys and values in the cache (taken head beside head, 8 × 5 MB of them at a span of
            // 4096 overran it: 7 % slower on AVX2, 11 % on AVX-512), and within the head the heavy
            // items (late query blocks see more keys) first.
            const std::size_t qb = queryBlocks - 1 - item % queryBlocks, kv = item / queryBlocks;
            const std::size_t i0 = qb * kQueryBlock, queries = std::min(kQueryBlock, S - i0);
            const std::size_t at = i0 * heads * d + kv * group * d;
            body(span,
                 PrefillItem{d, ldk, group, i0, queries, heads * d, scale, q + at, &k[kv * keys * ldk], &v[kv * keys * ldk],
                             out + at},
                 buffers);
        }
    });
}

}  // namespace

std::string_view prefillBody() {
    if (kernelPath() >= KernelPath::Avx512) return "fp32, AVX-512 (12 keys x 32 rows a tile)";
    if (kernelPath() >= KernelPath::Avx2) return "fp32, AVX2 (6 keys x 16 rows a tile)";
    return "fp32, scalar";
}

void attend(ComputePool& pool, const AttentionShape& shape, const AttentionStep& step, const float* q,
            const std::uint16_t* keys, const std::uint16_t* values, float* out, AttentionScratch& scratch) {
    const Span span(shape, step, keys, values);
    if (step.tokens <= kFewTokens) {
        decode(pool, shape, step, span, q, out, scratch);
    } else {
        prefill(pool, shape, step, span, q, out, scratch);
    }
}

}  // namespace lark::engines::qwen
