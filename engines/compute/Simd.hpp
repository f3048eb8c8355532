// AVX2 and AVX-512 helpers shared by the kernels' vector paths (internal to engines/compute). Each function
// carries its own target, so callers compile without global -mavx2 and choose at run time.
#pragma once

#include "engines/compute/DType.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace lark::engines::simd {

#define LARK_AVX2 __attribute__((target("avx2,fma,f16c"), always_inline))

LARK_AVX2 inline float horizontalSum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

LARK_AVX2 inline float horizontalMax(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Eight F16, BF16 or F32 values from a possibly unaligned address, widened to fp32.
LARK_AVX2 inline __m256 load8(const std::byte* p, DType type) {
    if (type == DType::F32) return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (type == DType::F16) return _mm256_cvtph_ps(raw);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

// e^x to about 1 ulp (Cephes' polynomial after reduction by ln 2); 0 below −87.3 (so e^−∞ = 0),
// saturating near 2^127 above 88.
LARK_AVX2 inline __m256 exp8(__m256 x) {
    const __m256 tooSmall = _mm256_cmp_ps(x, _mm256_set1_ps(-87.33654f), _CMP_LT_OQ);
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.33654f)), _mm256_set1_ps(88.3762626647949f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    // The polynomial by Estrin's scheme (see exp2Softmax8): ((a·r² + b)·r² + c)·r² + r + 1.
    const __m256 r2 = _mm256_mul_ps(r, r);
    const __m256 a = _mm256_fmadd_ps(_mm256_set1_ps(1.9875691500e-4f), r, _mm256_set1_ps(1.3981999507e-3f));
    const __m256 b = _mm256_fmadd_ps(_mm256_set1_ps(8.3334519073e-3f), r, _mm256_set1_ps(4.1665795894e-2f));
    const __m256 c = _mm256_fmadd_ps(_mm256_set1_ps(1.6666665459e-1f), r, _mm256_set1_ps(5.0000001201e-1f));
    __m256 p = _mm256_fmadd_ps(_mm256_fmadd_ps(a, r2, b), r2, c);
    p = _mm256_fmadd_ps(p, r2, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^n: n lies in [−126, 127], so the exponent field is never 0 or 255
    const __m256i n127 = _mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127));
    const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(n127, 23)));
    return _mm256_andnot_ps(tooSmall, result);
}

// 2^x for x ≤ 64 (a softmax's scores less a reference at most 64 below their maximum, in units
// of log2 e): 2^round(x) times 2^f, f in [−½, ½], by the degree-6 polynomial of least relative
// error there (under 1e-7 in fp32, about 1.6 ulp); 0 below −125 (so 2^−∞ = 0, a hidden key's
// weight); past 127 a wrong value (no trap). Two thirds of exp8's operations after its change of
// base.
constexpr float kExp2Coefficients[] = {1.5356125e-4f, 1.3398818e-3f, 9.6184276e-3f, 5.5503327e-2f,
                                       2.4022648e-1f, 6.9314718e-1f, 1.0f};

LARK_AVX2 inline __m256 exp2Softmax8(__m256 x) {
    const __m256 seen = _mm256_cmp_ps(x, _mm256_set1_ps(-125.0f), _CMP_GE_OQ);
    x = _mm256_max_ps(x, _mm256_set1_ps(-125.0f));
    const __m256 n = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_sub_ps(x, n);
    // Estrin's scheme, ((c0·f² + c1·f + c2)·f² + c3·f + c4)·f² + c5·f + c6: a multiply and three
    // multiply-adds deep where Horner's is six, so a softmax's loop over a row keeps more of its
    // vectors in flight (the polynomial's latency, not its operations, bounds that loop).
    const float* c = kExp2Coefficients;
    const __m256 f2 = _mm256_mul_ps(f, f);
    const __m256 low = _mm256_fmadd_ps(_mm256_set1_ps(c[5]), f, _mm256_set1_ps(c[6]));
    const __m256 middle = _mm256_fmadd_ps(_mm256_set1_ps(c[3]), f, _mm256_set1_ps(c[4]));
    const __m256 top = _mm256_fmadd_ps(_mm256_set1_ps(c[1]), f, _mm256_set1_ps(c[2]));
    const __m256 high = _mm256_fmadd_ps(_mm256_set1_ps(c[0]), f2, top);
    const __m256 p = _mm256_fmadd_ps(_mm256_fmadd_ps(high, f2, middle), f2, low);
    // (n in [−125, 64] keeps the exponent field of p · 2^n, p in [0.7, 1.5), within [1, 254])
    const __m256 scaled = _mm256_castsi256_ps(
        _mm256_add_epi32(_mm256_castps_si256(p), _mm256_slli_epi32(_mm256_cvtps_epi32(n), 23)));
    return _mm256_and_ps(scaled, seen);
}

// The fp32 lane operations of one instruction set, as the policy of a body written once for
// every set (the fused attentions'): a body's own policy adds its register tiling to these.
struct Avx2Lanes {
    using type = __m256;
    static constexpr std::size_t width = 8;
    LARK_AVX2 static __m256 zero() { return _mm256_setzero_ps(); }
    LARK_AVX2 static __m256 set1(float f) { return _mm256_set1_ps(f); }
    LARK_AVX2 static __m256 load(const float* p) { return _mm256_loadu_ps(p); }
    // eight IEEE binary16 values, widened
    LARK_AVX2 static __m256 loadHalf(const std::uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    LARK_AVX2 static void store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
    LARK_AVX2 static __m256 fma(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
    LARK_AVX2 static __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
    LARK_AVX2 static __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
    LARK_AVX2 static __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
    LARK_AVX2 static __m256 max(__m256 a, __m256 b) { return _mm256_max_ps(a, b); }
    LARK_AVX2 static __m256 exp(__m256 v) { return exp8(v); }
    LARK_AVX2 static __m256 exp2(__m256 v) { return exp2Softmax8(v); }
};

#undef LARK_AVX2

#define LARK_AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq"), always_inline))

// exp8's formula on sixteen lanes (its polynomial by Horner's scheme).
LARK_AVX512 inline __m512 exp16(__m512 x) {
    const __mmask16 tooSmall = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.33654f), _CMP_LT_OQ);
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.33654f)), _mm512_set1_ps(88.3762626647949f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    const __m512i n127 = _mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127));
    const __m512 result = _mm512_mul_ps(p, _mm512_castsi512_ps(_mm512_slli_epi32(n127, 23)));
    return _mm512_maskz_mov_ps(_knot_mask16(tooSmall), result);
}

// exp2Softmax8's polynomial on sixteen lanes (by Horner's scheme), scaled by vscalefps.
LARK_AVX512 inline __m512 exp2Softmax16(__m512 x) {
    const __mmask16 seen = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-125.0f), _CMP_GE_OQ);
    x = _mm512_max_ps(x, _mm512_set1_ps(-125.0f));
    const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_sub_ps(x, n);
    __m512 p = _mm512_set1_ps(kExp2Coefficients[0]);
    for (std::size_t i = 1; i < std::size(kExp2Coefficients); ++i)
        p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kExp2Coefficients[i]));
    return _mm512_maskz_mov_ps(seen, _mm512_scalef_ps(p, n));
}

struct Avx512Lanes {
    using type = __m512;
    static constexpr std::size_t width = 16;
    LARK_AVX512 static __m512 zero() { return _mm512_setzero_ps(); }
    LARK_AVX512 static __m512 set1(float f) { return _mm512_set1_ps(f); }
    LARK_AVX512 static __m512 load(const float* p) { return _mm512_loadu_ps(p); }
    LARK_AVX512 static __m512 loadHalf(const std::uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    LARK_AVX512 static void store(float* p, __m512 v) { _mm512_storeu_ps(p, v); }
    LARK_AVX512 static __m512 fma(__m512 a, __m512 b, __m512 c) { return _mm512_fmadd_ps(a, b, c); }
    LARK_AVX512 static __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
    LARK_AVX512 static __m512 sub(__m512 a, __m512 b) { return _mm512_sub_ps(a, b); }
    LARK_AVX512 static __m512 mul(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
    LARK_AVX512 static __m512 max(__m512 a, __m512 b) { return _mm512_max_ps(a, b); }
    LARK_AVX512 static __m512 exp(__m512 v) { return exp16(v); }
    LARK_AVX512 static __m512 exp2(__m512 v) { return exp2Softmax16(v); }
};

#undef LARK_AVX512

}  // namespace lark::engines::simd
