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
// The work items are (head × block of 48 queries), claimed by the pool's threads; each keeps its
// block's scores in cache and runs an online softmax over blocks of 128 keys, so no score matrix
// is ever materialised. With `causal`, query i sits at position queryOffset + i and sees the keys
// at positions 0 … queryOffset + i (the decoder's self-attention); otherwise every key is seen.
// AVX-512, AVX2 and scalar bodies, chosen by the current KernelPath.
//
// The bf16 form (the encoder's, whose products give their outputs in bf16) takes Q as bf16 rows,
// K and V packed in pairs for vdpbf16ps (packKeysBf16, packValuesBf16) and writes bf16 rows:
//
//   packKeysBf16(pool, k16, kStride, shape, keys);     // K [keys][heads·64] bf16 -> packed pairs
//   packValuesBf16(pool, v16, vStride, shape, values);
//   attentionBf16(pool, shape, q16, qStride, keys, values, out16, outStride);
//
// Both products accumulate in fp32 and the online softmax runs in fp32; only the probabilities
// are rounded to bf16 for P·V, and the output once at the end. The AVX-512 body needs
// AVX512-BF16 (bf16AttentionVectorised()); the other paths run a plain scalar reference of the
// same arithmetic (correct, not fast: callers pick the fp32 attention there).
#pragma once

#include "engines/compute/ComputePool.hpp"

#include <cstddef>
#include <cstdint>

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

// Keys and values that many single queries attend to in turn (the decoder's cross-attention over
// an encoded window) in blocks of IEEE binary16: for each head and chunk of 256 keys, the chunk's
// Kᵀ [headWidth][256] and then its V [256][headWidth], so each (head, chunk) item is one
// contiguous read. (From the transposed keys and the product's rows an item reads headWidth pieces
// of 1 KB and 256 pieces of 256 bytes: a token's four layers of 20 heads × 1500 keys took 1.6 ms
// against 1.0 ms on 15 Zen 2 cores, out of memory.) Every token reads all of them, so they are
// kept in half the bytes of fp32: rounded to nearest (a relative 2⁻¹¹), widened exactly as they
// are read. The slots past `keys` in the last chunk are zero.
std::size_t keyValueBlockHalves(const AttentionShape& shape);
void packKeyValueBlocks(ComputePool& pool, const float* k, std::size_t kStride, const float* v, std::size_t vStride,
                        const AttentionShape& shape, std::uint16_t* blocks);
// One query (shape.queries == 1, not causal) over blocks packed for the same shape.
void attentionOverBlocks(ComputePool& pool, const AttentionShape& shape, const float* q, const std::uint16_t* blocks,
                         float* out);

// Whether attentionBf16 runs its vector body on the current KernelPath (AVX-512 with BF16).
bool bf16AttentionVectorised();
// 32-bit words either packed form of `shape` takes: heads·headWidth/2 · keyStride(keys).
std::size_t packedBf16Words(const AttentionShape& shape);
// Keys: keys[(h·headWidth/2 + p)·keyStride(keys) + j] holds channels 2p and 2p + 1 of head h of
// key j (the lower half the even channel); the words from `keys` up to keyStride are zeroed.
void packKeysBf16(ComputePool& pool, const std::uint16_t* k, std::size_t kStride, const AttentionShape& shape,
                  std::uint32_t* keys);
// Values: values[h·(keyStride(keys)/2)·headWidth + i·headWidth + c] holds channel c of head h of
// the keys 2i and 2i + 1 (the lower half the even key); pairs past `keys` are zero.
void packValuesBf16(ComputePool& pool, const std::uint16_t* v, std::size_t vStride, const AttentionShape& shape,
                    std::uint32_t* values);
void attentionBf16(ComputePool& pool, const AttentionShape& shape, const std::uint16_t* q, std::size_t qStride,
                   const std::uint32_t* keys, const std::uint32_t* values, std::uint16_t* out, std::size_t outStride);

}  // namespace lark::engines
