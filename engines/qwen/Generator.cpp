#include "engines/qwen/Generator.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engines/compute/FiniteCheck.hpp"

namespace lark::engines::qwen {
namespace {

// Sampling NaN or infinity would pick garbage (or the same token for ever): a model whose
// activations overflow or whose weights are broken fails the reply instead.
const std::vector<float>& finite(const std::vector<float>& logits) {
    if (const auto bad = firstNonFinite(logits)) {
        throw EngineError(fmt::format("the model's logits are not finite: the logit of token {} is {}", *bad,
                                      logits[*bad]));
    }
    return logits;
}

}  // namespace

Generated generate(const QwenModel& model, std::span<const int> prompt,
                   const GenerationOptions& options, const StopFlag& stop,
                   const std::function<void(int)>& onToken) {
    if (prompt.empty()) throw EngineError("the prompt holds no tokens");
    if (options.maxTokens < 0) {
        throw EngineError(fmt::format("a reply of at most {} tokens", options.maxTokens));
    }
    const std::size_t stepSize = std::max<std::size_t>(options.prefillStepSize, 1);
    Sampler sampler(options.sampling);
    KVCache cache = model.newCache(options.cacheType, options.maxKVSize);
    // The whole conversation's room at once where a limit bounds it (growing on the way copies
    // the cache again and again); otherwise the prompt's.
    cache.reserve(options.maxKVSize ? prompt.size() + static_cast<std::size_t>(options.maxTokens)
                                    : prompt.size());

    std::vector<int> history(prompt.begin(), prompt.end());
    std::vector<float> logits;
    for (std::size_t begin = 0; begin < prompt.size(); begin += stepSize) {
        stop.throwIfSet();
        const std::size_t count = std::min(stepSize, prompt.size() - begin);
        logits = finite(model.forward(prompt.subspan(begin, count), cache, stop));
    }

    Generated reply;
    for (;;) {
        stop.throwIfSet();
        if (reply.tokens.size() >= static_cast<std::size_t>(options.maxTokens)) {
            reply.stoppedAtTokenLimit = true;
            break;
        }
        const int token = sampler.sample(logits, history);
        if (std::find(options.stopTokens.begin(), options.stopTokens.end(), token) !=
            options.stopTokens.end()) {
            break;
        }
        reply.tokens.push_back(token);
        history.push_back(token);
        if (onToken) onToken(token);
        // The last token of a reply at its limit needs no forward step.
        if (reply.tokens.size() == static_cast<std::size_t>(options.maxTokens)) continue;
        const int next[] = {token};
        logits = finite(model.forward(next, cache, stop));
    }
    return reply;
}

}  // namespace lark::engines::qwen
