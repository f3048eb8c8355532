// Attention: the grouped-query causal attention of one forward step over the key-value cache.
//
// A step of S tokens at positions [start, start + S) attends to the keys the cache held before
// the step (its slots, in slot order) followed by the step's own keys; key j of that span is
// visible to the step's query i when the cache's window says so (KVCache::visible).
//
// Decoding (S ≤ kFewTokens) splits the span into blocks of kDecodeBlock keys: each block (and,
// for a span of fewer blocks than threads, each run of key-value heads) is a work item that reads
// its 16-bit keys and values once for the query heads of its heads' groups and keeps a softmax of
// its own (max, sum, weighted values); the blocks are merged afterwards. Prefill widens the step's keys and the cache's to fp32 once,
// then runs (key-value head × block of kQueryBlock queries) items, the query heads sharing that
// key-value head stacked as one block of rows, fused over blocks of kPrefillBlock keys: the
// scores Q·Kᵀ and the weighted values P·V as register tiles with the rows transposed (each key's
// or channel's element broadcast against registers of rows), and an online softmax down each
// row's column, vectorised across rows. The causal mask applies by bounds (key blocks past a
// query block's last query are never read; only blocks that some of its queries do not see — on
// the diagonal, or reaching out of a rotating cache's window — mask per score). AVX-512, AVX2 and
// scalar bodies of the same arithmetic, chosen by the current KernelPath (prefillBody()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/qwen/KVCache.hpp"

namespace lark::engines::qwen {

struct AttentionShape {
    std::size_t heads;
    std::size_t kvHeads;
    std::size_t headDim;
};

struct AttentionStep {
    const KVCache& cache;  // before the step: cached() slots
    std::size_t layer;
    std::size_t start;   // the position of the step's first token
    std::size_t tokens;  // S
};

constexpr std::size_t kFewTokens = 8;
constexpr std::size_t kDecodeBlock = 128;
constexpr std::size_t kQueryBlock = 32;
constexpr std::size_t kPrefillBlock = 128;

// Working memory of the steps of one forward pass, kept from layer to layer (a prefill step's
// keys and values as fp32 take tens of megabytes: allocated once per pass, not once per layer).
struct AttentionScratch {
    std::vector<float> keys, values, weighted;
};

// q [S, heads · headDim] fp32 (normed and rotated); keys and values [S, kvHeads · headDim] of the
// step in the cache's type; out [S, heads · headDim].
void attend(ComputePool& pool, const AttentionShape& shape, const AttentionStep& step, const float* q,
            const std::uint16_t* keys, const std::uint16_t* values, float* out, AttentionScratch& scratch);

// The prefill body attend() takes now (for logs and benchmarks).
std::string_view prefillBody();

}  // namespace lark::engines::qwen
