// Attention against a double-precision reference over the same 16-bit keys and values (BF16 and
// F16 caches): decoding over one and several key blocks (fewer blocks than threads split by
// head), a few tokens, prefill steps masked by bounds and by score, with and without a rotating
// window, on every kernel path.
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "engines/compute/Convert.hpp"
#include "engines/qwen/Attention.hpp"
#include "tests/engines/compute/KernelPaths.hpp"

namespace lark::engines::qwen {
namespace {

std::vector<std::uint16_t> randomRows(std::size_t rows, std::size_t width, DType type, std::mt19937& rng) {
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> f(rows * width);
    for (float& x : f) x = value(rng);
    std::vector<std::uint16_t> bf16(f.size());
    fromFloat(f.data(), bf16.data(), type, f.size());
    return bf16;
}

double widened(std::uint16_t v, DType type) { return type == DType::F16 ? halfToFloat(v) : bf16ToFloat(v); }

struct Case {
    const char* name;
    std::size_t cached;  // positions the cache holds before the step
    std::size_t tokens;  // the step's
    std::optional<std::size_t> maxSize;
};

TEST(Attention, MatchesTheReferenceForDecodingAndPrefillSteps) {
    const Case cases[] = {
        {"decoding, one key block", 50, 1, std::nullopt},
        {"decoding, two key blocks (each split by head)", 200, 1, std::nullopt},
        {"decoding, three key blocks", 300, 1, std::nullopt},
        // rows of more than 2 MB a layer: the cache's memory advised for huge pages
        {"decoding over a long span", 4200, 1, std::nullopt},
        {"a few tokens", 200, 3, std::nullopt},
        {"prefill on an empty cache (diagonal blocks masked)", 0, 70, std::nullopt},
        {"prefill at a span of 300", 300, 40, std::nullopt},
        {"decoding in a rotating window", 100, 1, 64},
        {"prefill in a rotating window", 100, 20, 64},
        {"prefill in a rotating cache not yet full (masked by bounds)", 150, 40, 400},
        // 338 keys (past whole blocks of 128, no multiple of 4) and a last query block of 5
        {"prefill of 37 at a span of 301", 301, 37, std::nullopt},
        // the late queries see none of the ring's slots nor the step's oldest keys: whole key
        // blocks hidden from some rows of a query block (their scores all −inf) after blocks
        // they saw
        {"prefill in a rotating window past whole key blocks", 400, 300, 200},
    };
    // 8 query heads over 2 key-value heads: groups of 4, as the real model's; heads of 16 and of
    // the real model's 128; heads of 24 (whole 8-float vectors, not 16-float ones: the AVX2 key
    // bodies beside the fp32 values' pass on every path), groups of 3 (no four-head bodies) and
    // heads of 64 (the register bodies at four vectors). The AVX2 path once more without AVX-VNNI.
    const AttentionShape shapes[] = {{8, 2, 16}, {8, 2, 128}, {8, 2, 24}, {6, 2, 16}, {8, 2, 64}};
    ComputePool pool(3);
    test::onEveryKernelBody([&](KernelPath, bool) {
        for (const AttentionShape& kShape : shapes)
        for (DType type : {DType::BF16, DType::F16})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", heads of " + std::to_string(kShape.headDim) + ", " + std::string(dtypeName(type)));
            const std::size_t kWidth = kShape.kvHeads * kShape.headDim;
            std::mt19937 rng(static_cast<unsigned>(c.cached * 7 + c.tokens));
            KVCache cache(1, kWidth, type, c.maxSize);
            for (std::size_t p = 0; p < c.cached; ++p) {  // one position at a time, as decoding fills it
                const auto k = randomRows(1, kWidth, type, rng), v = randomRows(1, kWidth, type, rng);
                cache.commit(0, 1, k.data(), v.data());
                cache.advance(1);
            }
            const auto keys = randomRows(c.tokens, kWidth, type, rng), values = randomRows(c.tokens, kWidth, type, rng);
            std::normal_distribution<float> value(0.0f, 1.0f);
            std::vector<float> q(c.tokens * kShape.heads * kShape.headDim), out(q.size());
            for (float& x : q) x = value(rng);
            AttentionScratch scratch;
            attend(pool, kShape, AttentionStep{cache, 0, c.cached, c.tokens}, q.data(), keys.data(), values.data(),
                   out.data(), scratch);

            const std::size_t d = kShape.headDim, group = kShape.heads / kShape.kvHeads;
            for (std::size_t i = 0; i < c.tokens; ++i) {
                for (std::size_t h = 0; h < kShape.heads; ++h) {
                    const std::size_t kv = h / group;
                    const float* qi = &q[(i * kShape.heads + h) * d];
                    // (position, key row, value row) of everything the query sees
                    std::vector<double> scores;
                    std::vector<const std::uint16_t*> seenValues;
                    auto consider = [&](std::size_t position, const std::uint16_t* k, const std::uint16_t* v) {
                        if (!cache.visible(position, c.cached + i)) return;
                        double s = 0;
                        for (std::size_t e = 0; e < d; ++e) s += double(qi[e]) * widened(k[kv * d + e], type);
                        scores.push_back(s / std::sqrt(double(d)));
                        seenValues.push_back(v + kv * d);
                    };
                    for (std::size_t slot = 0; slot < cache.cached(); ++slot)
                        consider(cache.slotPosition(slot), cache.keys(0, slot), cache.values(0, slot));
                    for (std::size_t j = 0; j <= i; ++j)
                        consider(c.cached + j, &keys[j * kWidth], &values[j * kWidth]);
                    const double top = *std::max_element(scores.begin(), scores.end());
                    double total = 0;
                    for (double& s : scores) total += s = std::exp(s - top);
                    for (std::size_t e = 0; e < d; ++e) {
                        double want = 0;
                        for (std::size_t n = 0; n < scores.size(); ++n) want += scores[n] / total * widened(seenValues[n][e], type);
                        ASSERT_NEAR(out[(i * kShape.heads + h) * d + e], want, 2e-5)
                            << "token " << i << ", head " << h << ", element " << e;
                    }
                }
            }
        }
    });
}

}  // namespace
}  // namespace lark::engines::qwen
