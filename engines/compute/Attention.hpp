// Fused multi-head attention: softmax(scale · Q·Kᵀ + mask)·V for every head, in one pass.
//
//   AttentionShape shape{.heads = 20, .headWidth = 64, .queries = 1500, .keys = 1500, .scale = 0.125f};
//   transposeKeys(pool, k, kStride, shape, kt);          // K [keys][heads·64] -> head-major Kᵀ
//   attention(pool, shape, q, qStride, kt, v, vStride, out, outStride);
//
// Q, V and the output are sequence-major rows (head h at columns [h·headWidth, (h+1)·headWidth)
// of each row, rows `stride` floats apart). The keys are stored transposed and head-major:
// head h's channel c is the row kt + (h·headWidth + c)·keyStride(keys), one float per key, so a
// head's keys are contiguous and the decoder's cache appends a key as one column. Rows past
// `keys` up to keyStride must hold finite values (zero them once).
//
// The work items are (head × block of 32 queries), claimed by the pool's threads; each keeps its
// block's scores in cache and runs an online softmax over blocks of 128 keys, so no score matrix
// is ever materialised. With `causal`, query i sits at position queryOffset + i and sees the keys
// at positions 0 … queryOffset + i (the decoder's self-attention); otherwise every key is seen.
// AVX-512, AVX2 and scalar bodies, chosen by the current KernelPath.
#pragma once

#include "engines/compute/ComputePool.hpp"

#include <cstddef>

namespace lark::engines {

struct AttentionShape {
    std::size_t heads = 0;
    std::size_t headWidth = 0;  // a multiple of 32, at most 128
    std::size_t queries = 0;
    std::size_t keys = 0;
    float scale = 1.0f;
    bool causal = false;
    std::size_t queryOffset = 0;
};

// Floats between two channel rows of the transposed keys: keys rounded up to a whole key block.
std::size_t keyStride(std::size_t keys);

// kt[(h·headWidth + c)·keyStride(keys) + j] = k[j·kStride + h·headWidth + c] for j < keys.
void transposeKeys(ComputePool& pool, const float* k, std::size_t kStride, const AttentionShape& shape, float* kt);

void attention(ComputePool& pool, const AttentionShape& shape, const float* q, std::size_t qStride, const float* kt,
               const float* v, std::size_t vStride, float* out, std::size_t outStride);

}  // namespace lark::engines
