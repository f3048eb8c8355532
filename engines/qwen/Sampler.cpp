#include "engines/qwen/Sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "engines/compute/EngineError.hpp"
#include "engines/compute/RowKernels.hpp"

namespace lark::engines::qwen {

namespace {

constexpr float dropped = -std::numeric_limits<float>::infinity();

// The last `size` tokens of the history (all of it when shorter; none for size ≤ 0).
std::span<const int> recent(std::span<const int> history, int size) {
    const auto n = static_cast<std::size_t>(std::max(size, 0));
    return n >= history.size() ? history : history.subspan(history.size() - n);
}

std::map<int, int> counts(std::span<const int> tokens, std::size_t vocab) {
    std::map<int, int> c;
    for (int t : tokens) {
        if (t >= 0 && static_cast<std::size_t>(t) < vocab) ++c[t];
    }
    return c;
}

std::size_t argmax(std::span<const float> logits) {  // (the first of equals)
    return static_cast<std::size_t>(std::max_element(logits.begin(), logits.end()) -
                                    logits.begin());
}

}  // namespace

Sampler::Sampler(SamplingParameters parameters) : p_(std::move(parameters)) {
    if (!(p_.temperature >= 0) || !std::isfinite(p_.temperature)) {
        throw EngineError(fmt::format("temperature {} is not a number ≥ 0", p_.temperature));
    }
    if (p_.topK < 0) throw EngineError(fmt::format("top-k {} is negative", p_.topK));
    if (!(p_.minP >= 0 && p_.minP <= 1)) {
        throw EngineError(fmt::format("min-p {} is outside [0, 1]", p_.minP));
    }
    if (p_.repetitionPenalty && !(*p_.repetitionPenalty > 0)) {
        throw EngineError(fmt::format("repetition penalty {} is not positive",
                                      *p_.repetitionPenalty));
    }
    random_.seed(p_.seed ? *p_.seed : std::random_device{}());
}

double Sampler::uniform() {
    return static_cast<double>(random_() >> 11) * 0x1p-53;  // [0, 1), the same on every build
}

void Sampler::penalise(std::span<float> logits, std::span<const int> history) const {
    if (p_.repetitionPenalty) {
        const auto penalty = static_cast<float>(*p_.repetitionPenalty);
        for (const auto& [token, _] : counts(recent(history, p_.repetitionContextSize),
                                             logits.size())) {
            float& l = logits[static_cast<std::size_t>(token)];
            l = l < 0 ? l * penalty : l / penalty;
        }
    }
    if (p_.presencePenalty) {
        for (const auto& [token, _] : counts(recent(history, p_.presenceContextSize),
                                             logits.size())) {
            logits[static_cast<std::size_t>(token)] -= static_cast<float>(*p_.presencePenalty);
        }
    }
    if (p_.frequencyPenalty) {
        for (const auto& [token, n] : counts(recent(history, p_.frequencyContextSize),
                                             logits.size())) {
            logits[static_cast<std::size_t>(token)] -=
                static_cast<float>(*p_.frequencyPenalty * n);
        }
    }
}

std::size_t Sampler::orderTop(std::span<const float> logits, std::size_t count, double mass) {
    // Most likely first; among equals the lower token (a total order, so the kept set is stable).
    auto before = [&](int a, int b) {
        const float la = logits[static_cast<std::size_t>(a)], lb = logits[static_cast<std::size_t>(b)];
        return la != lb ? la > lb : a < b;
    };
    const float top = rowMax(logits.data(), logits.size());
    // The candidates within `depth` of the top logit: every token outside is less likely than
    // every one inside, so once they number `count` or reach `mass`, the kept prefix is theirs.
    for (float depth = 4.0f;; depth *= 2) {
        const float floor = std::isfinite(depth) ? top - depth : -std::numeric_limits<float>::infinity();
        order_.clear();
        double sum = 0;
        for (std::size_t i = 0; i < logits.size(); ++i) {
            if (logits[i] >= floor) {
                order_.push_back(static_cast<int>(i));
                sum += probabilities_[i];
            }
        }
        const bool all = order_.size() == logits.size() || !std::isfinite(depth);
        if (order_.size() < count && sum < mass && !all) continue;
        const std::size_t ordered = std::min(count, order_.size());
        std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(ordered), order_.end(), before);
        double kept = 0;
        for (std::size_t n = 0; n < ordered; ++n) {
            kept += probabilities_[static_cast<std::size_t>(order_[n])];
            if (kept >= mass) return n + 1;
        }
        if (ordered == count || all) return ordered;
    }
}

std::span<const float> Sampler::distribution(std::span<float> logits, std::span<const int> history) {
    if (logits.empty()) throw EngineError("no logits to sample from");
    penalise(logits, history);
    const std::size_t n = logits.size();
    const float top = rowMax(logits.data(), logits.size());
    const bool topP = p_.topP > 0 && p_.topP < 1;
    const bool topK = p_.topK > 0 && static_cast<std::size_t>(p_.topK) < n;
    // min-p: p_i ≥ min-p · p_max, that is l_i − l_max ≥ ln min-p.
    const float cut = p_.minP > 0 ? static_cast<float>(std::log(p_.minP)) : -std::numeric_limits<float>::infinity();
    const auto inverse = static_cast<float>(1.0 / std::max(p_.temperature, 1e-30));
    weights_.resize(n);
    if (topP || topK) {
        // The filters keep a prefix of the tokens ordered by probability (untempered).
        if (topP) {
            probabilities_.assign(logits.begin(), logits.end());
            softmax(probabilities_.data(), n);
        } else {
            probabilities_.assign(n, 0.0f);  // (no mass to reach)
        }
        const std::size_t count = topK ? static_cast<std::size_t>(p_.topK) : n;
        const std::size_t kept = orderTop(logits, count, topP ? p_.topP : 2.0);
        // Only the kept tokens have a probability: their softmax over a compact row, the rest 0.
        kept_.resize(kept);
        for (std::size_t k = 0; k < kept; ++k) {
            const float l = logits[static_cast<std::size_t>(order_[k])] - top;
            kept_[k] = l >= cut ? l * inverse : -std::numeric_limits<float>::infinity();
        }
        softmax(kept_.data(), kept);
        std::fill(weights_.begin(), weights_.end(), 0.0f);
        for (std::size_t k = 0; k < kept; ++k) weights_[static_cast<std::size_t>(order_[k])] = kept_[k];
        return weights_;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const float l = logits[i] - top;
            weights_[i] = l >= cut ? l * inverse : -std::numeric_limits<float>::infinity();
        }
    }
    softmax(weights_.data(), n);
    return weights_;
}

int Sampler::sample(std::span<float> logits, std::span<const int> history) {
    if (logits.empty()) throw EngineError("no logits to sample from");
    if (p_.temperature == 0) {
        penalise(logits, history);
        return static_cast<int>(argmax(logits));
    }
    const std::span<const float> p = distribution(logits, history);
    // The first token whose cumulative probability passes a uniform draw; blocks of 64 summed
    // first, so only one block is walked token by token.
    const double target = uniform();
    double below = 0;
    constexpr std::size_t block = 64;
    std::size_t at = 0;
    for (; at + block <= p.size(); at += block) {
        float lanes[8] = {};
        for (std::size_t i = 0; i < block; i += 8)
            for (std::size_t l = 0; l < 8; ++l) lanes[l] += p[at + i + l];
        double sum = 0;
        for (float lane : lanes) sum += lane;
        if (below + sum > target) break;
        below += sum;
    }
    // Rounding may leave the total a little short of 1: then the last token with a probability.
    std::optional<std::size_t> last;
    for (std::size_t i = at; i < p.size(); ++i) {
        if (p[i] == 0) continue;
        last = i;
        below += p[i];
        if (below > target) return static_cast<int>(i);
    }
    return static_cast<int>(last ? *last : argmax(p));
}

}  // namespace lark::engines::qwen
