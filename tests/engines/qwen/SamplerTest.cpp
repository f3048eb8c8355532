// Sampling on scripted logits: the filters, the penalties, the seed.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engines/qwen/Sampler.hpp"
#include "tests/engines/compute/KernelPaths.hpp"

namespace lark::engines::qwen {
namespace {

// Logits whose softmax is exactly `probabilities`.
std::vector<float> logitsOf(std::vector<double> probabilities) {
    // Softmax of log p gives p divided by the sum of all p, so the list has to add up to 1 for the
    // result to be the list itself. A zero would become a logit of minus infinity.
    std::vector<float> logits;
    for (double p : probabilities) logits.push_back(static_cast<float>(std::log(p)));
    return logits;
}

// The tokens drawn in `draws` samples.
std::set<int> drawn(SamplingParameters parameters, const std::vector<float>& logits,
                    int draws = 400) {
    // The parameters come in by value, so the fixed seed stays in here and makes the returned set
    // the same on each run.
    parameters.seed = 11;
    Sampler sampler(parameters);
    std::set<int> seen;
    for (int i = 0; i < draws; ++i) {
        // Each draw gets its own copy, so whatever a draw does to its logits cannot reach the next
        // one.
        auto copy = logits;
        seen.insert(sampler.sample(copy, {}));
    }
    return seen;
}

TEST(Sampler, TemperatureZeroTakesTheMostLikelyToken) {
    Sampler sampler({.temperature = 0});
    // Token 3 is only 0.1 behind token 1: a draw at an ordinary temperature would often pick it,
    // the arg-max may not.
    std::vector<float> logits{0.1f, 3.0f, -1.0f, 2.9f};
    EXPECT_EQ(sampler.sample(logits, {}), 1);
}

TEST(Sampler, TheFiltersKeepWhatTheirParametersSay) {
    // The rarest token has a probability of 0.05, so 400 draws without filters miss it with a
    // chance of 0.95^400, about 1e-9.
    const auto logits = logitsOf({0.5, 0.3, 0.15, 0.05});
    struct Case {
        const char* name;
        SamplingParameters parameters;
        std::set<int> kept;
    };
    // The running sums are 0.5, 0.8, 0.95 and 1: top-p 0.7 is reached at the second token, 0.85
    // only at the third. Relative to the first token the others are 0.6, 0.3 and 0.1 as likely, so
    // min-p 0.5 keeps two tokens and 0.25 keeps three.
    const Case cases[] = {
        {"no filter", {.temperature = 1.0}, {0, 1, 2, 3}},
        {"top-p 0.7: the first two reach it", {.temperature = 1.0, .topP = 0.7}, {0, 1}},
        {"top-p 0.85", {.temperature = 1.0, .topP = 0.85}, {0, 1, 2}},
        {"top-p 1.0 is off", {.temperature = 1.0, .topP = 1.0}, {0, 1, 2, 3}},
        {"top-k 1", {.temperature = 1.0, .topK = 1}, {0}},
        {"top-k 3", {.temperature = 1.0, .topK = 3}, {0, 1, 2}},
        {"min-p 0.5: at least half as likely as the first", {.temperature = 1.0, .minP = 0.5},
         {0, 1}},
        {"min-p 0.25", {.temperature = 1.0, .minP = 0.25}, {0, 1, 2}},
        {"top-p and top-k: the narrower wins", {.temperature = 1.0, .topP = 0.85, .topK = 2},
         {0, 1}},
        {"a high temperature keeps the filter", {.temperature = 5.0, .topK = 2}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole sets checks both directions: no filtered token is ever drawn, and no
        // kept one is missing.
        EXPECT_EQ(drawn(c.parameters, logits), c.kept);
    }
}

TEST(Sampler, ALowTemperatureSharpensTheDraw) {
    // A temperature of 0.02 raises the ratios to the power 50: 0.35/0.4 becomes about 0.0013, so
    // roughly one draw in 800 misses token 0. The bound below still allows 9 misses in 200.
    const auto logits = logitsOf({0.4, 0.35, 0.25});
    int first = 0;
    Sampler sampler({.temperature = 0.02, .seed = 3});
    for (int i = 0; i < 200; ++i) {
        auto copy = logits;
        first += sampler.sample(copy, {}) == 0;
    }
    EXPECT_GT(first, 190);
}

TEST(Sampler, PenalisesTheRecentTokens) {
    struct Case {
        const char* name;
        SamplingParameters parameters;
        std::vector<int> history;
        std::vector<float> expected;
    };
    const std::vector<float> logits{2.0f, -2.0f, 1.0f, 0.5f};
    // The history runs from oldest to newest, so a context of 2 over {0, 2, 1} sees tokens 2 and 1
    // and leaves token 0 alone. Repetition counts a token once however often it occurs: token 1 in
    // {0, 1, 1} goes from -2 to -4, not to -8. With all three the repetition comes first: 0.5 / 2
    // = 0.25, less 0.5 for presence, less 2 * 0.25 for frequency, gives -0.75.
    const Case cases[] = {
        {"repetition: positive divided, negative multiplied",
         {.repetitionPenalty = 2.0}, {0, 1, 1}, {1.0f, -4.0f, 1.0f, 0.5f}},
        {"repetition within its context only",
         {.repetitionPenalty = 2.0, .repetitionContextSize = 2}, {0, 2, 1}, {2.0f, -4.0f, 0.5f, 0.5f}},
        {"presence: once per distinct token",
         {.presencePenalty = 0.5}, {0, 0, 2}, {1.5f, -2.0f, 0.5f, 0.5f}},
        {"frequency: per occurrence",
         {.frequencyPenalty = 0.5}, {0, 0, 2}, {1.0f, -2.0f, 0.5f, 0.5f}},
        {"frequency within its context",
         {.frequencyPenalty = 0.5, .frequencyContextSize = 1}, {0, 0, 2}, {2.0f, -2.0f, 0.5f, 0.5f}},
        {"all three", {.repetitionPenalty = 2.0, .presencePenalty = 0.5, .frequencyPenalty = 0.25},
         {3, 3}, {2.0f, -2.0f, 1.0f, -0.75f}},
        {"none", {}, {0, 1, 2, 3}, {2.0f, -2.0f, 1.0f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sampler sampler(c.parameters);
        auto copy = logits;
        sampler.penalise(copy, c.history);
        // Exact comparison of floats works because all these values are multiples of a quarter and
        // have no rounding; new cases should keep to such numbers.
        EXPECT_EQ(copy, c.expected);
    }
    // The penalty changes the greedy choice.
    Sampler penalised({.temperature = 0, .repetitionPenalty = 4.0});
    // Token 0 falls from 2.0 to 2.0 / 4 = 0.5, which leaves token 2 with its 1.0 on top.
    auto copy = logits;
    EXPECT_EQ(penalised.sample(copy, std::vector<int>{0}), 2);
}

TEST(Sampler, AFixedSeedRepeatsTheDraws) {
    // With 1000 equally likely tokens two different seeds have practically no chance of agreeing
    // on all 50 draws, so the inequality below is a fair check.
    const std::vector<float> flat(1000, 0.0f);
    auto draws = [&](std::uint64_t seed) {
        // A new sampler per call starts the random sequence from its seed again; a shared one
        // would carry on where the last call stopped.
        Sampler sampler({.temperature = 1.0, .seed = seed});
        std::vector<int> out;
        for (int i = 0; i < 50; ++i) {
            auto copy = flat;
            out.push_back(sampler.sample(copy, {}));
        }
        return out;
    };
    EXPECT_EQ(draws(42), draws(42));
    EXPECT_NE(draws(42), draws(43));
}

// The distribution in double precision, as the parameters define it: the filters over the
// untempered probabilities in order (most likely first, lower token among equals), the draw at
// the temperature over what they keep.
std::vector<double> referenceDistribution(const std::vector<float>& logits, const SamplingParameters& p) {
    const std::size_t n = logits.size();
    // Taking the largest logit off each one makes the largest exponential exp(0) = 1, so nothing
    // overflows; the shift cancels out in the division by the sum.
    const double top = *std::max_element(logits.begin(), logits.end());
    std::vector<double> probability(n);
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) total += probability[i] = std::exp(double(logits[i]) - top);
    for (double& pr : probability) pr /= total;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // The token number breaks ties, since std::sort promises no order among equals and top-k
        // may have to cut through them.
        return logits[a] != logits[b] ? logits[a] > logits[b] : a < b;
    });
    std::vector<bool> kept(n, true);
    // The count of tokens kept from the front of the order; n means no cut, also when rounding
    // leaves the sum just short of top-p.
    std::size_t prefix = n;
    if (p.topP > 0 && p.topP < 1) {
        double sum = 0;
        for (std::size_t k = 0; k < n; ++k) {
            sum += probability[order[k]];
            // The token that reaches the threshold is itself kept: with 0.5 and 0.3 and top-p 0.7
            // the sum passes at k = 1, so the prefix is 2.
            if (sum >= p.topP) {
                prefix = k + 1;
                break;
            }
        }
    }
    // Top-p was measured over the full distribution, not over what top-k leaves, so the two
    // filters simply give the shorter prefix.
    if (p.topK > 0) prefix = std::min(prefix, std::size_t(p.topK));
    for (std::size_t k = prefix; k < n; ++k) kept[order[k]] = false;
    // The bound is relative to the likeliest token and the comparison is strict: a token exactly
    // on it stays, and a min-p of 0 drops nothing.
    for (std::size_t i = 0; i < n; ++i)
        if (probability[i] < p.minP * probability[order[0]]) kept[i] = false;
    std::vector<double> weights(n, 0.0);
    double sum = 0;
    // The temperature enters only here, so it cannot change which tokens were kept. It must not be
    // zero.
    for (std::size_t i = 0; i < n; ++i)
        if (kept[i]) sum += weights[i] = std::exp((double(logits[i]) - top) / p.temperature);
    for (double& w : weights) w /= sum;
    return weights;
}

// Single precision, vectorised exp and a partial selection give the double-precision distribution
// to 1e-4 of the largest probability (fp32 sums over 20000 tokens: the vector path's eight lanes
// keep 1e-5, the scalar path's one sum 4e-5), with every filter alone and together, on every
// kernel path; and the draws follow it.
TEST(Sampler, ItsDistributionEqualsTheDoublePrecisionOne) {
    std::mt19937 rng(5);
    std::normal_distribution<float> spread(0.0f, 3.0f);
    std::vector<float> logits(20000);
    for (float& l : logits) l = spread(rng);
    // These three have the same logit, so top-k 2 has to choose by number: 17 and 18 stay, 19
    // goes.
    logits[17] = logits[18] = logits[19] = 14.0f;  // ties at the top
    const struct {
        const char* name;
        SamplingParameters p;
    } cases[] = {
        {"temperature 0.7", {.temperature = 0.7}},
        {"temperature 1.3, top-p 0.95", {.temperature = 1.3, .topP = 0.95}},
        {"top-p 0.6", {.temperature = 1.0, .topP = 0.6}},
        {"top-k 2 among the ties", {.temperature = 1.0, .topK = 2}},
        {"top-k 300", {.temperature = 0.5, .topK = 300}},
        {"min-p 0.001", {.temperature = 1.0, .minP = 0.001}},
        {"top-k 500, top-p 0.9, min-p 0.0005", {.temperature = 0.8, .topP = 0.9, .topK = 500, .minP = 0.0005}},
    };
    engines::test::onEveryKernelPath([&](KernelPath) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto want = referenceDistribution(logits, c.p);
            Sampler sampler(c.p);
            auto copy = logits;
            const auto got = sampler.distribution(copy, {});
            ASSERT_EQ(got.size(), want.size());
            const double largest = *std::max_element(want.begin(), want.end());
            for (std::size_t i = 0; i < want.size(); ++i) {
                // Which tokens survive must agree exactly. The tolerance below alone would not
                // notice a very unlikely token that was wrongly dropped or kept.
                ASSERT_EQ(got[i] > 0, want[i] > 0) << "token " << i;
                ASSERT_NEAR(got[i], want[i], 1e-4 * largest) << "token " << i;
            }
        }
    });
    // The draws: each token's share of 20000 within five standard deviations of its probability.
    SamplingParameters p{.temperature = 1.0, .topP = 0.99, .seed = 9};
    const std::vector<float> few(logits.begin(), logits.begin() + 300);
    const auto want = referenceDistribution(few, p);
    Sampler sampler(p);
    std::vector<int> counts(few.size());
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) {
        auto copy = few;
        ++counts[static_cast<std::size_t>(sampler.sample(copy, {}))];
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The share of a token with probability p over n draws has the deviation sqrt(p(1-p)/n):
        // for p = 0.33 that is about 0.0033, so the share may be off by 0.017.
        const double sigma = std::sqrt(want[i] * (1 - want[i]) / draws);
        // A filtered token has a deviation of 0, and the 1e-12 only absorbs rounding: a single
        // draw of it would be a share of 5e-5 and fail.
        EXPECT_NEAR(double(counts[i]) / draws, want[i], 5 * sigma + 1e-12) << "token " << i;
    }
}

TEST(Sampler, RefusesParametersOutsideTheirRange) {
    EXPECT_ANY_THROW(Sampler({.temperature = -1}));
    // NaN compares false with everything, so a plain "less than zero" check would let it through.
    EXPECT_ANY_THROW(Sampler({.temperature = NAN}));
    EXPECT_ANY_THROW(Sampler({.topK = -1}));
    // Above 1 the bound would lie over the likeliest token itself and leave nothing to draw from.
    EXPECT_ANY_THROW(Sampler({.minP = 2}));
    EXPECT_ANY_THROW(Sampler({.repetitionPenalty = 0.0}));
}

}  // namespace
}  // namespace lark::engines::qwen
