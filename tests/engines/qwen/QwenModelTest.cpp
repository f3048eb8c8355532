// The model's maths against the independent numpy reference, and the cache against full
// recomputation, on the tiny model.
#include <random>

#include <gtest/gtest.h>

#include "engines/compute/Convert.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/qwen/Generator.hpp"
#include "engines/qwen/QwenModel.hpp"
#include "TinyQwen.hpp"
#include "tests/engines/compute/KernelPaths.hpp"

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

// How far the logits may be from the reference's, relative to the largest: the fp32 scalar path
// agrees to 2e-3. The vector paths' integer products (int8 activations per group, QuantizedInput)
// move each product by about 1 % of its terms' size — bf16 activations, as MLX runs the model,
// move it about as much — and the tiny model's random weights amplify that through its layers to
// 2–11 % of the largest logit (measured over these tests).
double logitTolerance() { return kernelPath() == KernelPath::Scalar ? 2e-3 : 0.2; }

// A token chosen by the greedy loop is the arg-max of `logits`, or, where the integer products
// moved the logits, one within their tolerance of it (a near tie that rounding flipped).
void expectGreedyChoice(const std::vector<float>& logits, int token, const std::string& where) {
    const auto top = static_cast<std::size_t>(argmax(logits));
    if (kernelPath() == KernelPath::Scalar) {
        EXPECT_EQ(static_cast<int>(top), token) << where;
        return;
    }
    float largest = 0;
    for (float l : logits) largest = std::max(largest, std::fabs(l));
    EXPECT_GE(logits.at(static_cast<std::size_t>(token)), logits[top] - logitTolerance() * largest) << where;
}

GenerationOptions greedy(int maxTokens) {
    GenerationOptions o;
    o.maxTokens = maxTokens;
    o.sampling.temperature = 0;
    return o;
}

TEST(QwenModel, LogitsAcrossAPrefillStepBoundaryMatchTheReference) {
    const auto prompt = randomTokens(600, 1);
    const auto reference = test::referenceLogits(test::tinyModel(), prompt, {511, 599},
                                                 {"--cache-dtype", "bf16"});
    ASSERT_EQ(reference.size(), 2u);
    engines::test::onEveryKernelPath([&](KernelPath path) {
        auto cache = model().newCache(DType::BF16);
        const StopFlag stop;
        const auto first = model().forward(std::span(prompt).first(512), cache, stop);
        const auto second = model().forward(std::span(prompt).subspan(512), cache, stop);
        EXPECT_EQ(cache.length(), 600u);
        EXPECT_LT(test::relativeError(first, reference[0]), logitTolerance());
        EXPECT_LT(test::relativeError(second, reference[1]), logitTolerance());
        if (path == KernelPath::Scalar) {
            EXPECT_EQ(argmax(first), argmax(reference[0]));
            EXPECT_EQ(argmax(second), argmax(reference[1]));
        }
    });
}

TEST(QwenModel, APerPathGroupOverrideRunsAsTheReferenceDoes) {
    test::TempFolder folder;
    test::writeTinyModel(folder.path(),
                         {"--seed", "3", "--group-override", "model.layers.0.self_attn.o_proj=32"});
    const QwenModel overridden(folder.path(), pool());
    const auto prompt = randomTokens(12, 2);
    const auto reference =
        test::referenceLogits(folder.path(), prompt, {11}, {"--cache-dtype", "bf16"});
    engines::test::onEveryKernelBody([&](KernelPath, bool) {
        auto cache = overridden.newCache();
        const auto logits = overridden.forward(prompt, cache, StopFlag{});
        EXPECT_LT(test::relativeError(logits, reference.at(0)), logitTolerance());
    });
}

TEST(QwenModel, GreedyDecodingWithTheCacheEqualsFullRecomputation) {
    const auto prompt = randomTokens(20, 4);
    const auto expected = test::referenceGreedy(test::tinyModel(), prompt, 32, {"--cache-dtype", "bf16"});
    engines::test::onEveryKernelBody([&](KernelPath path, bool) {
        const auto reply = generate(model(), prompt, greedy(32), StopFlag{});
        ASSERT_EQ(reply.tokens.size(), 32u);
        EXPECT_TRUE(reply.stoppedAtTokenLimit);

        // Each step again from scratch: the whole sequence in one prefill step. On the integer
        // paths also the fp32 logits of the same sequence (decoded on the scalar path), which
        // the choice must fit.
        auto exactCache = model().newCache(DType::BF16);
        std::vector<float> exact;
        auto exactStep = [&](std::span<const int> tokens) {
            ScopedKernelPath fp32(KernelPath::Scalar);
            exact = model().forward(tokens, exactCache, StopFlag{});
        };
        if (path != KernelPath::Scalar) exactStep(prompt);
        std::vector<int> sequence = prompt;
        for (std::size_t i = 0; i < reply.tokens.size(); ++i) {
            const std::string where = "step " + std::to_string(i);
            // (from scratch on the best path only: it costs a prefill per step)
            if (path == bestKernelPath()) {
                expectGreedyChoice(logitsAfter(sequence, sequence.size()), reply.tokens[i], where);
            }
            if (path != KernelPath::Scalar) {
                float largest = 0;
                for (float l : exact) largest = std::max(largest, std::fabs(l));
                EXPECT_GE(exact[static_cast<std::size_t>(reply.tokens[i])],
                          exact[argmax(exact)] - logitTolerance() * largest)
                    << where;
                exactStep(std::span(reply.tokens).subspan(i, 1));
            }
            sequence.push_back(reply.tokens[i]);
        }
        if (path == KernelPath::Scalar) {
            EXPECT_EQ(reply.tokens, expected);
        }
    });
}

TEST(QwenModel, TheRotatingCacheKeepsTheFirstTokensAndTheMostRecentOnes) {
    // 16 positions: the 4 kept ones and a ring of 12, crossed both by prefill steps of 10 and
    // by decoding.
    const auto prompt = randomTokens(40, 5);
    const std::vector<std::string> window{"--cache-dtype", "bf16", "--max-kv", "16", "--keep", "4"};
    const auto reference = test::referenceLogits(test::tinyModel(), prompt, {39}, window);
    const auto shortPrompt = randomTokens(6, 6);
    const auto expected = test::referenceGreedy(test::tinyModel(), shortPrompt, 24, window);
    engines::test::onEveryKernelPath([&](KernelPath path) {
        const auto logits = logitsAfter(prompt, 10, 16);
        EXPECT_LT(test::relativeError(logits, reference.at(0)), logitTolerance());
        // Without the limit the answer differs: the window is really applied.
        EXPECT_GT(test::relativeError(logitsAfter(prompt, 10), reference.at(0)),
                  path == KernelPath::Scalar ? 1e-2 : 2 * logitTolerance());

        if (path == KernelPath::Scalar) {  // (the integer paths' greedy choices: the test above)
            auto options = greedy(24);
            options.maxKVSize = 16;
            options.prefillStepSize = 7;
            EXPECT_EQ(generate(model(), shortPrompt, options, StopFlag{}).tokens, expected);
        }
    });
}

// A prefill step at a long span (40 tokens after 300) equals decoding the same tokens one by one:
// decoding crosses from one block of cached keys to two, prefill masks by bounds and by score.
TEST(QwenModel, PrefillAtALongSpanEqualsIncrementalDecoding) {
    const auto tokens = randomTokens(340, 8);
    const auto head = std::span(tokens).first(300), tail = std::span(tokens).subspan(300);
    engines::test::onEveryKernelBody([&](KernelPath path, bool) {
        const StopFlag stop;
        auto prefilled = model().newCache(DType::BF16);
        model().forward(head, prefilled, stop);
        const auto prefillLogits = model().forward(tail, prefilled, stop);

        auto decoded = model().newCache(DType::BF16);
        model().forward(head, decoded, stop);
        std::vector<float> decodeLogits;
        for (const int token : tail) decodeLogits = model().forward(std::span(&token, 1), decoded, stop);

        // fp32 products agree to rounding. On the vector paths decoding runs the integer products
        // one vector at a time and a prefill step (8 tokens and more) a blocked integer body (on
        // AVX2 with AVX-VNNI and without), over activations that differ by rounding: an element
        // may take the neighbouring int8 code, so the two differ by up to the integer form's error.
        const double tolerance = path == KernelPath::Scalar ? 1e-4 : logitTolerance();
        EXPECT_LT(test::relativeError(prefillLogits, decodeLogits), tolerance);
        const std::size_t layer = 1, width = prefilled.width();
        for (std::size_t slot = 300; slot < 340; ++slot) {
            std::vector<float> a(width), b(width);
            toFloat(prefilled.values(layer, slot), DType::BF16, a.data(), width);
            toFloat(decoded.values(layer, slot), DType::BF16, b.data(), width);
            ASSERT_LT(test::relativeError(a, b), path == KernelPath::Scalar ? 1e-2 : logitTolerance()) << "slot " << slot;
        }
    });
}

TEST(QwenModel, AnFp16CacheWorksToo) {
    const auto prompt = randomTokens(30, 7);
    const auto reference =
        test::referenceLogits(test::tinyModel(), prompt, {29}, {"--cache-dtype", "f16"});
    engines::test::onEveryKernelPath([&](KernelPath) {
        auto cache = model().newCache(DType::F16);
        const auto logits = model().forward(prompt, cache, StopFlag{});
        EXPECT_LT(test::relativeError(logits, reference.at(0)), logitTolerance());
    });
}

TEST(QwenModel, RefusesTokensOutsideTheVocabulary) {
    auto cache = model().newCache();
    const std::vector<int> tokens{5, 151936};
    EXPECT_THROW(model().forward(tokens, cache, StopFlag{}), EngineError);
}

}  // namespace
}  // namespace lark::engines::qwen
