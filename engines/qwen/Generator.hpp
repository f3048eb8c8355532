// generate(): one reply of the model to a prompt, token by token.
//
// The prompt runs in prefill steps of `prefillStepSize` tokens (matrix-matrix products), then
// each new token is one decoding step (matrix-vector products) on a fresh cache of this reply
// alone. Generation ends at a stop token (not part of the reply), at `maxTokens` (which sets
// stoppedAtTokenLimit), or when the stop flag is set (checked between prefill steps, layers and
// tokens; throws Stopped). Logits holding NaN or infinity fail the reply with an EngineError.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engines/compute/EngineError.hpp"
#include "engines/qwen/QwenModel.hpp"
#include "engines/qwen/Sampler.hpp"

namespace lark::engines::qwen {

struct GenerationOptions {
    int maxTokens = 256;
    std::optional<std::size_t> maxKVSize;  // empty: the cache grows with the conversation
    std::size_t prefillStepSize = 512;
    DType cacheType = DType::BF16;
    SamplingParameters sampling;
    std::vector<int> stopTokens;
};

struct Generated {
    std::vector<int> tokens;  // the reply, without its stop token
    bool stoppedAtTokenLimit = false;
};

// `onToken` sees every token of the reply as it is chosen.
Generated generate(const QwenModel& model, std::span<const int> prompt,
                   const GenerationOptions& options, const StopFlag& stop,
                   const std::function<void(int)>& onToken = {});

}  // namespace lark::engines::qwen
