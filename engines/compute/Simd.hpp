// AVX2 helpers shared by the kernels' vector paths (internal to engines/compute). Each function
// carries its own target, so callers compile without global -mavx2 and choose at run time.
#pragma once

#include "engines/compute/DType.hpp"

#include <immintrin.h>

#include <cstddef>

namespace lark::engines::simd {

#define LARK_AVX2 __attribute__((target("avx2,fma,f16c"), always_inline))

LARK_AVX2 inline float horizontalSum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Eight F16, BF16 or F32 values from a possibly unaligned address, widened to fp32.
LARK_AVX2 inline __m256 load8(const std::byte* p, DType type) {
    if (type == DType::F32) return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (type == DType::F16) return _mm256_cvtph_ps(raw);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

#undef LARK_AVX2

}  // namespace lark::engines::simd
