// The token loop: its limit, its stop tokens, its seed and its stop flag, on the tiny model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/qwen/Generator.hpp"
#include "TinyQwen.hpp"

namespace lark::engines::qwen {
namespace {

const QwenModel& model() {
    static ComputePool pool(2);
    static const QwenModel m(test::tinyModel(), pool);
    return m;
}

const std::vector<int> prompt{151644, 8948, 198, 2610, 525, 264, 10950, 17847, 13, 151645};

TEST(Generator, AReplyAtTheTokenLimitSaysSo) {
    GenerationOptions options;
    options.maxTokens = 5;
    const auto reply = generate(model(), prompt, options, StopFlag{});
    EXPECT_EQ(reply.tokens.size(), 5u);
    EXPECT_TRUE(reply.stoppedAtTokenLimit);

    options.maxTokens = 0;
    const auto none = generate(model(), prompt, options, StopFlag{});
    EXPECT_TRUE(none.tokens.empty());
    EXPECT_TRUE(none.stoppedAtTokenLimit);
}

TEST(Generator, EndsAtAStopTokenWithoutIt) {
    GenerationOptions options;
    options.maxTokens = 8;
    const auto free = generate(model(), prompt, options, StopFlag{});
    ASSERT_EQ(free.tokens.size(), 8u);

    // The third token of the greedy reply made a stop token: the reply is the two before it.
    options.stopTokens = {free.tokens[2]};
    const auto stopped = generate(model(), prompt, options, StopFlag{});
    const std::vector<int> before(free.tokens.begin(), free.tokens.begin() + 2);
    if (free.tokens[0] != free.tokens[2] && free.tokens[1] != free.tokens[2]) {
        EXPECT_EQ(stopped.tokens, before);
    }
    EXPECT_FALSE(stopped.stoppedAtTokenLimit);
}

TEST(Generator, AFixedSeedGivesTheSameReplyEveryTime) {
    GenerationOptions options;
    options.maxTokens = 12;
    options.sampling.temperature = 1.5;
    options.sampling.seed = 2024;
    const auto first = generate(model(), prompt, options, StopFlag{});
    const auto second = generate(model(), prompt, options, StopFlag{});
    EXPECT_EQ(first.tokens, second.tokens);
    options.sampling.seed = 2025;
    EXPECT_NE(generate(model(), prompt, options, StopFlag{}).tokens, first.tokens);
}

TEST(Generator, AStopFlagEndsTheReplyBeforeTheNextToken) {
    GenerationOptions options;
    options.maxTokens = 100;
    StopFlag stop;
    int seen = 0;
    EXPECT_THROW(generate(model(), prompt, options, stop,
                          [&](int) {
                              if (++seen == 3) stop.set();
                          }),
                 Stopped);
    EXPECT_EQ(seen, 3);

    StopFlag already;
    already.set();
    EXPECT_THROW(generate(model(), prompt, options, already), Stopped);
}

// A model whose final norm is the largest finite bf16 overflows the logits to infinity and NaN:
// the reply fails with an engine error that says so instead of sampling garbage.
TEST(Generator, FailsWhenTheLogitsAreNotFinite) {
    test::TempFolder folder;
    test::copyTinyModel(folder.path());
    const auto file = folder.path() / "model.safetensors";
    auto parts = test::SafetensorsParts::read(file);
    const auto offsets = parts.header.at("model.norm.weight").at("data_offsets");
    for (std::size_t at = offsets[0].get<std::size_t>(); at < offsets[1].get<std::size_t>(); at += 2) {
        parts.data[at] = '\x7f';  // 0x7f7f, little-endian
        parts.data[at + 1] = '\x7f';
    }
    parts.write(file);
    ComputePool pool(2);
    const QwenModel broken(folder.path(), pool);
    GenerationOptions options;
    options.maxTokens = 4;
    try {
        generate(broken, prompt, options, StopFlag{});
        FAIL() << "a reply from NaN logits";
    } catch (const EngineError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("not finite"));
    }
}

TEST(Generator, RefusesAnEmptyPrompt) {
    EXPECT_THROW(generate(model(), {}, GenerationOptions{}, StopFlag{}), EngineError);
}

}  // namespace
}  // namespace lark::engines::qwen
