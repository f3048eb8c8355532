// Sampling on scripted logits: the filters, the penalties, the seed.
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "engines/qwen/Sampler.hpp"

namespace lark::engines::qwen {
namespace {

// Logits whose softmax is exactly `probabilities`.
std::vector<float> logitsOf(std::vector<double> probabilities) {
    std::vector<float> logits;
    for (double p : probabilities) logits.push_back(static_cast<float>(std::log(p)));
    return logits;
}

// The tokens drawn in `draws` samples.
std::set<int> drawn(SamplingParameters parameters, const std::vector<float>& logits,
                    int draws = 400) {
    parameters.seed = 11;
    Sampler sampler(parameters);
    std::set<int> seen;
    for (int i = 0; i < draws; ++i) {
        auto copy = logits;
        seen.insert(sampler.sample(copy, {}));
    }
    return seen;
}

TEST(Sampler, TemperatureZeroTakesTheMostLikelyToken) {
    Sampler sampler({.temperature = 0});
    std::vector<float> logits{0.1f, 3.0f, -1.0f, 2.9f};
    EXPECT_EQ(sampler.sample(logits, {}), 1);
}

TEST(Sampler, TheFiltersKeepWhatTheirParametersSay) {
    const auto logits = logitsOf({0.5, 0.3, 0.15, 0.05});
    struct Case {
        const char* name;
        SamplingParameters parameters;
        std::set<int> kept;
    };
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
        EXPECT_EQ(drawn(c.parameters, logits), c.kept);
    }
}

TEST(Sampler, ALowTemperatureSharpensTheDraw) {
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
        EXPECT_EQ(copy, c.expected);
    }
    // The penalty changes the greedy choice.
    Sampler penalised({.temperature = 0, .repetitionPenalty = 4.0});
    auto copy = logits;
    EXPECT_EQ(penalised.sample(copy, std::vector<int>{0}), 2);
}

TEST(Sampler, AFixedSeedRepeatsTheDraws) {
    const std::vector<float> flat(1000, 0.0f);
    auto draws = [&](std::uint64_t seed) {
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

TEST(Sampler, RefusesParametersOutsideTheirRange) {
    EXPECT_ANY_THROW(Sampler({.temperature = -1}));
    EXPECT_ANY_THROW(Sampler({.temperature = NAN}));
    EXPECT_ANY_THROW(Sampler({.topK = -1}));
    EXPECT_ANY_THROW(Sampler({.minP = 2}));
    EXPECT_ANY_THROW(Sampler({.repetitionPenalty = 0.0}));
}

}  // namespace
}  // namespace lark::engines::qwen
