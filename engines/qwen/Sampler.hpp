// Sampler: picks the next token from the logits, as the request's parameters say.
//
// In order: the penalties over the recent tokens (the prompt's included), each over its own
// context of the last N tokens — repetition (a logit above zero is divided by the penalty, one
// below multiplied), presence (the penalty subtracted once per distinct token), frequency (the
// penalty times the token's count subtracted). Then temperature 0 takes the arg-max. Otherwise
// the filters keep, from the untempered distribution: top-p the most likely tokens whose
// probabilities reach p together, min-p the tokens at least min-p times as likely as the most
// likely one, top-k the k most likely; the token is drawn from the kept ones at the temperature.
// A fixed seed makes the draws repeat; without one the sampler seeds itself at random.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace lark::engines::qwen {

struct SamplingParameters {
    double temperature = 0.0;
    double topP = 1.0;   // off outside (0, 1)
    int topK = 0;        // off at 0
    double minP = 0.0;   // off at 0
    std::optional<double> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<double> presencePenalty;
    int presenceContextSize = 20;
    std::optional<double> frequencyPenalty;
    int frequencyContextSize = 20;
    std::optional<std::uint64_t> seed;
};

class Sampler {
public:
    explicit Sampler(SamplingParameters parameters);

    // The next token after `history` (every token so far). Changes `logits`.
    int sample(std::span<float> logits, std::span<const int> history);

    // The penalties alone, applied in place.
    void penalise(std::span<float> logits, std::span<const int> history) const;

private:
    double uniform();

    SamplingParameters p_;
    std::mt19937_64 random_;
};

}  // namespace lark::engines::qwen
