// The model's maths against the independent numpy reference, and the cache against full
// recomputation, on the tiny model.
#include <random>

#include <gtest/gtest.h>

#include "engines/qwen/Generator.hpp"
#include "engines/qwen/QwenModel.hpp"
#include "TinyQwen.hpp"

namespace lark::engines::qwen {
namespace {

ComputePool& pool() {
    static ComputePool p(2);
    return p;
}

const QwenModel& model() {
    static const QwenModel m(test::tinyModel(), pool());
    return m;
}

std::vector<int> randomTokens(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> id(0, 151935);
    std::vector<int> tokens(count);
    for (int& t : tokens) t = id(rng);
    return tokens;
}

std::size_t argmax(const std::vector<float>& v) {
    return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Logits of the last token of `tokens` on a fresh cache, in prefill steps of `step`.
std::vector<float> logitsAfter(const std::vector<int>& tokens, std::size_t step,
                               std::optional<std::size_t> maxKV = std::nullopt) {
    auto cache = model().newCache(DType::BF16, maxKV);
    std::vector<float> logits;
    const StopFlag stop;
    for (std::size_t begin = 0; begin < tokens.size(); begin += step) {
        const auto count = std::min(step, tokens.size() - begin);
        logits = model().forward(std::span(tokens).subspan(begin, count), cache, stop);
    }
    return logits;
}

GenerationOptions greedy(int maxTokens) {
    GenerationOptions o;
    o.maxTokens = maxTokens;
    o.sampling.temperature = 0;
    return o;
}

TEST(QwenModel, LogitsAcrossAPrefillStepBoundaryMatchTheReference) {
    const auto prompt = randomTokens(600, 1);
    auto cache = model().newCache(DType::BF16);
    const StopFlag stop;
    const auto first = model().forward(std::span(prompt).first(512), cache, stop);
    const auto second = model().forward(std::span(prompt).subspan(512), cache, stop);
    EXPECT_EQ(cache.length(), 600u);

    const auto reference = test::referenceLogits(test::tinyModel(), prompt, {511, 599},
                                                 {"--cache-dtype", "bf16"});
    ASSERT_EQ(reference.size(), 2u);
    EXPECT_LT(test::relativeError(first, reference[0]), 2e-3);
    EXPECT_LT(test::relativeError(second, reference[1]), 2e-3);
    EXPECT_EQ(argmax(first), argmax(reference[0]));
    EXPECT_EQ(argmax(second), argmax(reference[1]));
}

TEST(QwenModel, APerPathGroupOverrideRunsAsTheReferenceDoes) {
    test::TempFolder folder;
    test::writeTinyModel(folder.path(),
                         {"--seed", "3", "--group-override", "model.layers.0.self_attn.o_proj=32"});
    const QwenModel overridden(folder.path(), pool());
    const auto prompt = randomTokens(12, 2);
    auto cache = overridden.newCache();
    const auto logits = overridden.forward(prompt, cache, StopFlag{});
    const auto reference =
        test::referenceLogits(folder.path(), prompt, {11}, {"--cache-dtype", "bf16"});
    EXPECT_LT(test::relativeError(logits, reference.at(0)), 2e-3);
}

TEST(QwenModel, GreedyDecodingWithTheCacheEqualsFullRecomputation) {
    const auto prompt = randomTokens(20, 4);
    const auto reply = generate(model(), prompt, greedy(32), StopFlag{});
    ASSERT_EQ(reply.tokens.size(), 32u);
    EXPECT_TRUE(reply.stoppedAtTokenLimit);

    // Each step again from scratch: the whole sequence in one prefill step.
    std::vector<int> sequence = prompt;
    for (std::size_t i = 0; i < reply.tokens.size(); ++i) {
        const auto logits = logitsAfter(sequence, sequence.size());
        ASSERT_EQ(static_cast<int>(argmax(logits)), reply.tokens[i]) << "step " << i;
        sequence.push_back(reply.tokens[i]);
    }
    EXPECT_EQ(reply.tokens, test::referenceGreedy(test::tinyModel(), prompt, 32,
                                                  {"--cache-dtype", "bf16"}));
}

TEST(QwenModel, TheRotatingCacheKeepsTheFirstTokensAndTheMostRecentOnes) {
    // 16 positions: the 4 kept ones and a ring of 12, crossed both by prefill steps of 10 and
    // by decoding.
    const auto prompt = randomTokens(40, 5);
    const std::vector<std::string> window{"--cache-dtype", "bf16", "--max-kv", "16", "--keep", "4"};
    const auto logits = logitsAfter(prompt, 10, 16);
    const auto reference = test::referenceLogits(test::tinyModel(), prompt, {39}, window);
    EXPECT_LT(test::relativeError(logits, reference.at(0)), 2e-3);
    // Without the limit the answer differs: the window is really applied.
    EXPECT_GT(test::relativeError(logitsAfter(prompt, 10), reference.at(0)), 1e-2);

    auto options = greedy(24);
    options.maxKVSize = 16;
    options.prefillStepSize = 7;
    const auto shortPrompt = randomTokens(6, 6);
    const auto reply = generate(model(), shortPrompt, options, StopFlag{});
    EXPECT_EQ(reply.tokens, test::referenceGreedy(test::tinyModel(), shortPrompt, 24, window));
}

TEST(QwenModel, AnFp16CacheWorksToo) {
    const auto prompt = randomTokens(30, 7);
    auto cache = model().newCache(DType::F16);
    const auto logits = model().forward(prompt, cache, StopFlag{});
    const auto reference =
        test::referenceLogits(test::tinyModel(), prompt, {29}, {"--cache-dtype", "f16"});
    EXPECT_LT(test::relativeError(logits, reference.at(0)), 2e-3);
}

TEST(QwenModel, RefusesTokensOutsideTheVocabulary) {
    auto cache = model().newCache();
    const std::vector<int> tokens{5, 151936};
    EXPECT_THROW(model().forward(tokens, cache, StopFlag{}), EngineError);
}

}  // namespace
}  // namespace lark::engines::qwen
