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

struct Avx2 : simd::Avx2Lanes {
    static constexpr std::size_t rowGroup = 6;  // 12 accumulators of the 16 registers
    static float reduceSum(__m256 v) { return simd::horizontalSum(v); }
    static float reduceMax(__m256 v) { return simd::horizontalMax(v); }
};

void attend(ComputePool& pool, const AttentionShape& shape, const float* q, std::size_t qStride, const float* kt,
            const float* v, std::size_t vStride, float* out, std::size_t outStride) {
    attendAll<Avx2>(pool, shape, q, qStride, kt, v, vStride, out, outStride);
}

void attendOverBlocks(ComputePool& pool, const AttentionShape& shape, const float* q, const std::uint16_t* blocks,
                      float* out) {
    attendOneOverBlocks<Avx2>(pool, shape, q, blocks, out);
}

}  // namespace lark::engines::attention_avx2
