// The fused attention's AVX2 body (see AttentionBody.hpp): this translation unit alone is
// compiled for AVX2 with FMA, and runs only where the KernelPath allows it.
#include "engines/compute/Attention.hpp"
#include "engines/compute/Simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#pragma GCC target("avx2,fma,f16c")

namespace lark::engines::attention_avx2 {

#include "engines/compute/AttentionBody.hpp"

struct Avx2 {
    using type = __m256;
    static constexpr std::size_t width = 8;
    static constexpr std::size_t rowGroup = 4;  // 8 accumulators of the 16 registers
    static __m256 zero() { return _mm256_setzero_ps(); }
    static __m256 set1(float f) { return _mm256_set1_ps(f); }
    static __m256 load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
    static __m256 fma(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
    static __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
    static __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
    static __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
    static __m256 exp(__m256 v) { return simd::exp8(v); }
    static __m256 max(__m256 a, __m256 b) { return _mm256_max_ps(a, b); }
    static float reduceSum(__m256 v) { return simd::horizontalSum(v); }
    static float reduceMax(__m256 v) { return simd::horizontalMax(v); }
};

void attend(ComputePool& pool, const AttentionShape& shape, const float* q, std::size_t qStride, const float* kt,
            const float* v, std::size_t vStride, float* out, std::size_t outStride) {
    attendAll<Avx2>(pool, shape, q, qStride, kt, v, vStride, out, outStride);
}

}  // namespace lark::engines::attention_avx2
