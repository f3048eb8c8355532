// QwenModel: the Qwen3 decoder over the 4-bit MLX weights of a model folder.
//
// Loading reads config.json and maps model.safetensors; every tensor is checked against the
// config before the model exists (QwenWeights). The 4-bit matrices are then copied into memory
// backed by 2 MB pages in their block layout (QuantizedMatrix: each core's share of a decoding
// product is one ascending stream) and the file's pages are let go; where that memory cannot be
// had they stay in the mapped file as it lays them out. The model is immutable afterwards, so
// several conversations may run on it at once, each with its own KVCache.
//
// forward() runs a block of tokens at the positions after the cache's: one token is a decoding
// step (4-bit matrix-vector products), several are a prefill step (matrix-matrix products). The
// graph, per layer: RMS norm → q/k/v projections → per-head RMS norms of q and k → rotary
// embedding (rotate-half) → grouped-query causal attention over the cache → o projection and
// residual; RMS norm → SwiGLU (down(silu(gate) · up)) and residual. Then the final norm and the
// tied logits over the embedding matrix.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/HugePages.hpp"
#include "engines/qwen/KVCache.hpp"
#include "engines/qwen/QwenConfig.hpp"
#include "engines/qwen/QwenWeights.hpp"
#include "engines/qwen/SafetensorsFile.hpp"

namespace lark::engines::qwen {

class QwenModel {
public:
    // Reads `folder`/config.json and `folder`/model.safetensors; throws EngineError naming the
    // file and the fault. The stop flag is checked between the steps of the load.
    QwenModel(const std::filesystem::path& folder, ComputePool& pool, const StopFlag& stop = {});
    QwenModel(const QwenModel&) = delete;
    QwenModel& operator=(const QwenModel&) = delete;

    const QwenConfig& config() const { return config_; }
    const SafetensorsFile& file() const { return file_; }
    const QwenWeights& weights() const { return weights_; }
    // The bytes every decoding step streams through: the block layout's copy (or the file).
    std::span<const std::byte> weightBytes() const;

    KVCache newCache(DType type = DType::BF16,
                     std::optional<std::size_t> maxSize = std::nullopt) const;

    // Runs `tokens` at positions [cache.length(), cache.length() + tokens.size()), stores their
    // keys and values in the cache and returns the logits of the last token (vocab floats).
    // Checks the stop flag between layers (throws Stopped); a stopped step leaves the cache
    // unusable.
    std::vector<float> forward(std::span<const int> tokens, KVCache& cache,
                               const StopFlag& stop) const;

private:
    // y = W · x for each product over the same m vectors x (rows of the matrices' cols).
    void project(std::initializer_list<QuantProduct> products, std::size_t m, const float* x) const;
    // gate = silu(gate · x) · (up · x); `up` is scratch of the same size.
    void gateUp(const LayerWeights& layer, std::size_t m, const float* x, float* gate,
                float* up) const;

    // Moves every matrix of a block form into blocks_ (on the pool), unless that memory cannot
    // be had.
    void moveIntoBlocks();

    QwenConfig config_;
    SafetensorsFile file_;
    QwenWeights weights_;
    HugePageBuffer blocks_;
    std::size_t blockBytes_ = 0;
    ComputePool& pool_;
};

}  // namespace lark::engines::qwen
