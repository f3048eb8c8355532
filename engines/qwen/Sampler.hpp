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
//
// It works in single precision over buffers kept between tokens: the softmaxes with the row
// kernels' vectorised exp, min-p as a threshold on the logits (p ≥ min-p · p_max ⇔ l ≥ l_max +
// ln min-p), top-k and top-p over a partial selection of the most likely tokens (only as many as
// the filter needs are ordered). The probabilities it draws from equal the double-precision
// ones to about 1e-5 of the largest.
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

    // What sample() draws from at a temperature above 0: each token's probability after the
    // penalties, the filters and the temperature (0 for the dropped ones). Changes `logits`; the
    // span lives until the next call.
    std::span<const float> distribution(std::span<float> logits, std::span<const int> history);

    // The penalties alone, applied in place.
    void penalise(std::span<float> logits, std::span<const int> history) const;

private:
    double uniform();
    // The most likely tokens, most likely first, until their probabilities reach `mass` or
    // `count` of them are ordered (probabilities_ holds the untempered distribution).
    std::size_t orderTop(std::span<const float> logits, std::size_t count, double mass);

    SamplingParameters p_;
    std::mt19937_64 random_;
    std::vector<float> probabilities_;
    std::vector<float> weights_;
    std::vector<int> order_;
    std::vector<float> kept_;  // the kept tokens' weights, in order_'s order
};

}  // namespace lark::engines::qwen
