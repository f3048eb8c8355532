// The fused attention's AVX-512 body (see AttentionBody.hpp): this translation unit alone is
// compiled for AVX-512 F/BW/VL/DQ, and runs only where the KernelPath allows it.
// g++ 12 reports the AVX-512 intrinsics' own undefined pass-through operands as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "engines/compute/Attention.hpp"
#include "engines/compute/Simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq")

namespace lark::engines::attention_avx512 {

#include "engines/compute/AttentionBody.hpp"

struct Avx512 : simd::Avx512Lanes {
    static constexpr std::size_t rowGroup = 8;  // 16 accumulators of the 32 registers
    static float reduceSum(__m512 v) { return _mm512_reduce_add_ps(v); }
    static float reduceMax(__m512 v) { return _mm512_reduce_max_ps(v); }
};

void attend(ComputePool& pool, const AttentionShape& shape, const float* q, std::size_t qStride, const float* kt,
            const float* v, std::size_t vStride, float* out, std::size_t outStride) {
    attendAll<Avx512>(pool, shape, q, qStride, kt, v, vStride, out, outStride);
}

void attendOverBlocks(ComputePool& pool, const AttentionShape& shape, const float* q, const std::uint16_t* blocks,
                      float* out) {
    attendOneOverBlocks<Avx512>(pool, shape, q, blocks, out);
}

}  // namespace lark::engines::attention_avx512
