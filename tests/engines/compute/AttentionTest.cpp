#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engines/compute/Attention.hpp"
#include "engines/compute/ComputePool.hpp"
#include "engines/compute/Convert.hpp"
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

// Odd lengths (a single position, one short of a block, the encoder's 1500), the decoder's
// single query at an offset (its keys in one chunk or split over several), and both masks.
struct Case {
    std::size_t heads, headWidth, queries, keys;
    bool causal;
    std::size_t offset;

    AttentionShape shape() const {
        return {.heads = heads, .headWidth = headWidth, .queries = queries, .keys = keys,
                .scale = 1.0f / std::sqrt(float(headWidth)), .causal = causal, .queryOffset = offset};
    }
    std::size_t width() const { return heads * headWidth; }
};
const Case cases[] = {{2, 64, 1, 1, false, 0},       {2, 64, 63, 63, false, 0},     {3, 32, 63, 63, true, 0},
                      {2, 64, 1500, 1500, false, 0}, {2, 64, 1500, 1500, true, 0}, {4, 64, 1, 1500, false, 0},
                      {4, 64, 1, 448, true, 37},     {2, 128, 5, 70, true, 65},     {2, 64, 1, 448, true, 400},
                      {3, 64, 1, 257, false, 0},     {20, 64, 1, 1500, false, 0}};

std::vector<std::uint16_t> toBf16(const std::vector<float>& x) {
    std::vector<std::uint16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = floatToBf16(x[i]);
    return out;
}

std::vector<float> fromBf16(const std::vector<std::uint16_t>& x) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = bf16ToFloat(x[i]);
    return out;
}

double worstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
    return worst;
}

// The kernel on every path, its keys transposed as it stores them, against plainAttention.
void expectThePlainSoftmax(ComputePool& pool, const Case& c, const std::vector<float>& q, const std::vector<float>& k,
                           const std::vector<float>& v) {
    const AttentionShape shape = c.shape();
    const std::size_t width = c.width();
    const auto expected = plainAttention(shape, q, k, v);
    std::vector<float> kt(width * keyStride(c.keys), 0.0f);
    transposeKeys(pool, k.data(), width, shape, kt.data());
    onEveryKernelPath([&](KernelPath) {
        std::vector<float> out(c.queries * width, -1.0f);
        attention(pool, shape, q.data(), width, kt.data(), v.data(), width, out.data(), width);
        EXPECT_LT(worstDifference(out, expected), 2e-5);
    });
}

}  // namespace

TEST(Attention, EqualsThePlainSoftmaxOfTheScoresOnEveryPath) {
    ComputePool pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.queries << " queries × " << c.keys << " keys, causal " << c.causal);
        const std::size_t width = c.width();
        const auto q = randomFloats(c.queries * width, 1, -2.0f, 2.0f);
        const auto k = randomFloats(c.keys * width, 2, -2.0f, 2.0f);
        const auto v = randomFloats(c.keys * width, 3);
        expectThePlainSoftmax(pool, c, q, k, v);
    }
}

// Scores that jump between key blocks: by more than the kernel lets a block rise above a row's
// reference before it takes the block's weights again (far more, for the later rows: past where
// 2^x overflows fp32), by less (the reference kept, the weights up to 2^64), and far down (the
// weights underflow to 0). Query i's scores are (0.5 + i/queries) × a step function of the key,
// plus noise; the plain softmax in double is the reference. The single query runs over chunks of
// keys whose states are combined, a causal block over a mask.
TEST(Attention, EqualsThePlainSoftmaxWhereTheScoresJumpBetweenKeyBlocks) {
    ComputePool pool(3);
    const Case jumps[] = {{2, 64, 300, 1500, false, 0}, {2, 64, 300, 1500, true, 1200}, {2, 64, 1, 1500, false, 0},
                          {2, 64, 1, 1500, true, 1300}};
    for (const Case& c : jumps) {
        SCOPED_TRACE(::testing::Message() << c.queries << " queries × " << c.keys << " keys, causal " << c.causal);
        // (scale 1/8: a query of ones times a key of k/8 ones scores k)
        const std::size_t width = c.width();
        auto q = randomFloats(c.queries * width, 4, -0.05f, 0.05f);
        auto k = randomFloats(c.keys * width, 5, -0.05f, 0.05f);
        const auto v = randomFloats(c.keys * width, 6);
        for (std::size_t i = 0; i < c.queries; ++i)
            for (std::size_t x = 0; x < width; ++x) q[i * width + x] += 0.5f + float(i) / float(c.queries);
        for (std::size_t j = 0; j < c.keys; ++j) {
            const float step = j < 300 ? 0.0f : j < 700 ? 60.0f : j < 1100 ? 100.0f : -200.0f;
            for (std::size_t x = 0; x < width; ++x) k[j * width + x] += step / 8.0f;
        }
        expectThePlainSoftmax(pool, c, q, k, v);
    }
}

std::vector<float> roundedToHalf(const std::vector<float>& x) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = halfToFloat(floatToHalf(x[i]));
    return out;
}

// The one query of the cross-attention over its keys and values in binary16 blocks of 256: one
// key, a single short chunk, exactly one chunk, one key into a second, and the decoder's 1500
// (six chunks, the last short), with K and V read from one row of both as the decoder's product
// writes them, packed over stale NaNs. Against the plain softmax of K and V rounded to binary16
// the only difference left is the fp32 arithmetic; a block read at another head's or chunk's
// offset or a chunk's state dropped is far off, and so is the softmax of the unrounded K and V
// (by about 1e-4).
TEST(Attention, OverKeyValueBlocksEqualsThePlainSoftmaxOnEveryPath) {
    ComputePool pool(3);
    const Case blockCases[] = {{2, 64, 1, 1, false, 0},   {3, 32, 1, 100, false, 0},  {2, 128, 1, 256, false, 0},
                               {3, 64, 1, 257, false, 0}, {20, 64, 1, 1500, false, 0}};
    for (const Case& c : blockCases) {
        SCOPED_TRACE(::testing::Message() << c.heads << " heads of " << c.headWidth << " × " << c.keys << " keys");
        const AttentionShape shape = c.shape();
        const std::size_t width = c.width();
        const auto q = randomFloats(width, 1, -2.0f, 2.0f);
        const auto k = randomFloats(c.keys * width, 2, -2.0f, 2.0f);
        const auto v = randomFloats(c.keys * width, 3);
        std::vector<float> kv(c.keys * 2 * width);
        for (std::size_t j = 0; j < c.keys; ++j) {
            std::copy_n(k.data() + j * width, width, kv.data() + j * 2 * width);
            std::copy_n(v.data() + j * width, width, kv.data() + j * 2 * width + width);
        }
        const auto expected = plainAttention(shape, q, roundedToHalf(k), roundedToHalf(v));
        std::vector<std::uint16_t> blocks(keyValueBlockHalves(shape), 0x7e00);
        packKeyValueBlocks(pool, kv.data(), 2 * width, kv.data() + width, 2 * width, shape, blocks.data());
        onEveryKernelPath([&](KernelPath) {
            std::vector<float> out(width, -1.0f);
            attentionOverBlocks(pool, shape, q.data(), blocks.data(), out.data());
            EXPECT_LT(worstDifference(out, expected), 2e-5);
        });
    }
}

TEST(Attention, OverKeyValueBlocksTakesOneQueryThatSeesEveryKey) {
    ComputePool pool(1);
    float x[64] = {};
    std::uint16_t blocks[2 * 64 * 256] = {};
    for (const AttentionShape& shape : {AttentionShape{.heads = 1, .headWidth = 64, .queries = 2, .keys = 4},
                                        AttentionShape{.heads = 1, .headWidth = 64, .queries = 1, .keys = 4,
                                                       .causal = true},
                                        AttentionShape{.heads = 1, .headWidth = 24, .queries = 1, .keys = 4}})
        EXPECT_THROW(attentionOverBlocks(pool, shape, x, blocks, x), EngineError);
}

// The bf16 form against the plain softmax in double of the bf16-rounded Q, K and V it is given.
// The output is a convex combination of V (|v| ≤ 1 here), so rounding it to bf16 costs at most
// 2⁻⁹, and rounding the probabilities to bf16 for P·V (their sum stays fp32) at most another 2⁻⁹
// of max |v|; the exp polynomial and the fp32 sums add under 1e-5. A wrong mask, pair order or
// softmax rescale is off by far more.
TEST(Attention, Bf16EqualsThePlainSoftmaxOfItsRoundedInputsOnEveryPath) {
    const double tolerance = 2.0 / 512 + 1e-5;
    ComputePool pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.queries << " queries × " << c.keys << " keys, causal " << c.causal);
        const AttentionShape shape = c.shape();
        const std::size_t width = c.width();
        const auto q16 = toBf16(randomFloats(c.queries * width, 1, -2.0f, 2.0f));
        const auto k16 = toBf16(randomFloats(c.keys * width, 2, -2.0f, 2.0f));
        const auto v16 = toBf16(randomFloats(c.keys * width, 3));
        const auto expected = plainAttention(shape, fromBf16(q16), fromBf16(k16), fromBf16(v16));
        // packed over stale words (NaN pairs): the packing must write the padding itself
        std::vector<std::uint32_t> keys(packedBf16Words(shape), 0x7fc07fc0u), values(keys);
        packKeysBf16(pool, k16.data(), width, shape, keys.data());
        packValuesBf16(pool, v16.data(), width, shape, values.data());
        onEveryKernelPath([&](KernelPath) {
            std::vector<std::uint16_t> out(c.queries * width, floatToBf16(-1.0f));
            attentionBf16(pool, shape, q16.data(), width, keys.data(), values.data(), out.data(), width);
            EXPECT_LT(worstDifference(fromBf16(out), expected), tolerance);
        });
    }
}

TEST(Attention, RefusesHeadWidthsItHasNoBodyFor) {
    ComputePool pool(1);
    const AttentionShape shape{.heads = 1, .headWidth = 24, .queries = 1, .keys = 1};
    float x[24] = {};
    EXPECT_THROW(attention(pool, shape, x, 24, x, x, 24, x, 24), EngineError);
}
