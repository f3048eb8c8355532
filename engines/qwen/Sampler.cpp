#include "engines/qwen/Sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "engines/compute/EngineError.hpp"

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

std::size_t argmax(std::span<const float> logits) {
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

int Sampler::sample(std::span<float> logits, std::span<const int> history) {
    if (logits.empty()) throw EngineError("no logits to sample from");
    penalise(logits, history);
    if (p_.temperature == 0) return static_cast<int>(argmax(logits));

    // The untempered probabilities, for the filters.
    const float top = logits[argmax(logits)];
    std::vector<double> probability(logits.size());
    double total = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        probability[i] = std::exp(static_cast<double>(logits[i] - top));
        total += probability[i];
    }
    for (double& pr : probability) pr /= total;

    const bool topP = p_.topP > 0 && p_.topP < 1;
    const bool topK = p_.topK > 0 && static_cast<std::size_t>(p_.topK) < logits.size();
    if (topP || topK) {
        // Tokens from the most likely down; the filters keep a prefix of this order.
        std::vector<std::size_t> order(logits.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return probability[a] != probability[b] ? probability[a] > probability[b] : a < b;
        });
        std::size_t kept = order.size();
        if (topP) {
            double sum = 0;
            for (std::size_t n = 0; n < order.size(); ++n) {
                sum += probability[order[n]];
                if (sum >= p_.topP) {
                    kept = n + 1;
                    break;
                }
            }
        }
        if (topK) kept = std::min(kept, static_cast<std::size_t>(p_.topK));
        for (std::size_t n = kept; n < order.size(); ++n) logits[order[n]] = dropped;
    }
    if (p_.minP > 0) {
        // The most likely token has probability e^0 / total; keep what reaches min-p of it.
        const double threshold = p_.minP * (1.0 / total);
        for (std::size_t i = 0; i < logits.size(); ++i) {
            if (probability[i] < threshold) logits[i] = dropped;
        }
    }

    // Draw from softmax(logits / temperature) over what is kept.
    const double inverse = 1.0 / p_.temperature;
    double weightSum = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        probability[i] = logits[i] == dropped
                             ? 0.0
                             : std::exp(static_cast<double>(logits[i] - top) * inverse);
        weightSum += probability[i];
    }
    if (!(weightSum > 0) || !std::isfinite(weightSum)) return static_cast<int>(argmax(logits));
    double target = uniform() * weightSum;
    std::size_t last = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (probability[i] == 0) continue;
        last = i;
        target -= probability[i];
        if (target < 0) return static_cast<int>(i);
    }
    return static_cast<int>(last);
}

}  // namespace lark::engines::qwen
