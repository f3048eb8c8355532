// QwenConfig: the settings of a Qwen3 model folder's config.json that the runtime depends on,
// each checked when it is read.
//
// The runtime runs the dense Qwen3 architecture with tied embeddings, quantised by MLX's affine
// scheme. Anything else the file announces (another model type, attention biases, rope scaling,
// untied embeddings, a quantisation the kernels do not run) is refused by name, not guessed at.
//
// The "quantization" block holds the defaults ("group_size", "bits", optionally "mode") and may
// hold per-path overrides: "model.layers.3.mlp.down_proj": {"group_size": 64, "bits": 4} or
// false (left unquantised). quantizationFor(path) applies them; an override naming no matrix of
// the model, or one the kernels cannot run, fails the load naming its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lark::engines::qwen {

struct Quantization {
    int groupSize = 64;
    int bits = 4;

    bool operator==(const Quantization&) const = default;
};

struct QwenConfig {
    // The largest sizes read, checked before anything is allocated from them: far above any
    // Qwen3, far below what would exhaust memory or overflow the runtime's int arithmetic.
    static constexpr int maxLayers = 1000;
    static constexpr int maxHidden = 65536;           // also heads, key-value heads, head_dim
    static constexpr int maxIntermediate = 1 << 20;   // also heads × head_dim
    static constexpr int maxVocabulary = 10'000'000;

    int hiddenSize = 0;
    int intermediateSize = 0;
    int layerCount = 0;
    int headCount = 0;
    int kvHeadCount = 0;
    int headDim = 0;
    int vocabSize = 0;
    double rmsNormEps = 1e-6;
    double ropeTheta = 1e6;
    int maxPositions = 0;
    std::optional<int> bosTokenId;
    std::vector<int> eosTokenIds;

    Quantization quantization;
    // Per-path overrides (each one the kernels run).
    std::map<std::string, Quantization, std::less<>> overrides;

    // Reads and checks config.json; `source` names the file in errors.
    static QwenConfig parse(const nlohmann::json& json, const std::string& source);
    static QwenConfig read(const std::filesystem::path& file);

    // The quantisation of the matrix at `path` ("model.layers.0.self_attn.q_proj"), after the
    // overrides; refuses what the kernels do not run.
    Quantization quantizationFor(std::string_view path) const;
    // Every quantised matrix of the model, in graph order.
    std::vector<std::string> matrixPaths() const;
};

}  // namespace lark::engines::qwen
