#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engines/compute/Attention.hpp"
#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
#include "tests/engines/compute/KernelPaths.hpp"

using namespace lark::engines;
using lark::engines::test::onEveryKernelPath;
using lark::engines::test::randomFloats;

namespace {

// softmax(scale · Q·Kᵀ + mask)·V per head, in double, one query row at a time.
std::vector<float> plainAttention(const AttentionShape& s, const std::vector<float>& q, const std::vector<float>& k,
                                  const std::vector<float>& v) {
    const std::size_t width = s.heads * s.headWidth;
    std::vector<float> out(s.queries * width);
    std::vector<double> scores(s.keys);
    for (std::size_t h = 0; h < s.heads; ++h)
        for (std::size_t i = 0; i < s.queries; ++i) {
            const std::size_t seen = s.causal ? std::min(s.keys, s.queryOffset + i + 1) : s.keys;
            double top = -std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < seen; ++j) {
                double dot = 0;
                for (std::size_t c = 0; c < s.headWidth; ++c)
                    dot += double(q[i * width + h * s.headWidth + c]) * double(k[j * width + h * s.headWidth + c]);
                scores[j] = dot * s.scale;
                top = std::max(top, scores[j]);
            }
            double total = 0;
            for (std::size_t j = 0; j < seen; ++j) total += scores[j] = std::exp(scores[j] - top);
            for (std::size_t c = 0; c < s.headWidth; ++c) {
                double sum = 0;
                for (std::size_t j = 0; j < seen; ++j) sum += scores[j] * double(v[j * width + h * s.headWidth + c]);
                out[i * width + h * s.headWidth + c] = float(sum / total);
            }
        }
    return out;
}

}  // namespace

// Odd lengths (a single position, one short of a block, the encoder's 1500), the decoder's
// single query at an offset (its keys in one chunk or split over several), and both masks; the
// keys transposed as the kernel stores them.
TEST(Attention, EqualsThePlainSoftmaxOfTheScoresOnEveryPath) {
    struct Case {
        std::size_t heads, headWidth, queries, keys;
        bool causal;
        std::size_t offset;
    };
    const Case cases[] = {{2, 64, 1, 1, false, 0},   {2, 64, 63, 63, false, 0},  {3, 32, 63, 63, true, 0},
                          {2, 64, 1500, 1500, false, 0}, {2, 64, 1500, 1500, true, 0}, {4, 64, 1, 1500, false, 0},
                          {4, 64, 1, 448, true, 37},  {2, 128, 5, 70, true, 65},  {2, 64, 1, 448, true, 400},
                          {3, 64, 1, 257, false, 0}};
    ComputePool pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.queries << " queries × " << c.keys << " keys, causal " << c.causal);
        const AttentionShape shape{.heads = c.heads, .headWidth = c.headWidth, .queries = c.queries, .keys = c.keys,
                                   .scale = 1.0f / std::sqrt(float(c.headWidth)), .causal = c.causal,
                                   .queryOffset = c.offset};
        const std::size_t width = c.heads * c.headWidth;
        const auto q = randomFloats(c.queries * width, 1, -2.0f, 2.0f);
        const auto k = randomFloats(c.keys * width, 2, -2.0f, 2.0f);
        const auto v = randomFloats(c.keys * width, 3);
        const auto expected = plainAttention(shape, q, k, v);
        std::vector<float> kt(width * keyStride(c.keys), 0.0f);
        transposeKeys(pool, k.data(), width, shape, kt.data());
        onEveryKernelPath([&](KernelPath) {
            std::vector<float> out(c.queries * width, -1.0f);
            attention(pool, shape, q.data(), width, kt.data(), v.data(), width, out.data(), width);
            double worst = 0;
            for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(double(out[i]) - expected[i]));
            EXPECT_LT(worst, 2e-5);
        });
    }
}

TEST(Attention, RefusesHeadWidthsItHasNoBodyFor) {
    ComputePool pool(1);
    const AttentionShape shape{.heads = 1, .headWidth = 24, .queries = 1, .keys = 1};
    float x[24] = {};
    EXPECT_THROW(attention(pool, shape, x, 24, x, x, 24, x, 24), EngineError);
}
