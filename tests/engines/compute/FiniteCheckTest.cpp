#include "engines/compute/FiniteCheck.hpp"

#include "KernelPaths.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "engines/compute/EngineError.hpp"

namespace lark::engines {
namespace {

using test::onEveryKernelPath;

// One bad value at every position of a buffer that spans whole vector steps and a tail, at an odd
// address as in a mapped file; the largest finite values around it are never taken for bad ones.
TEST(FiniteCheck, FindsTheFirstNaNOrInfinityIn16BitDataAtEveryPosition) {
    struct Case {
        DType type;
        std::uint16_t largestFinite;
        std::vector<std::uint16_t> bad;
    };
    const std::vector<Case> cases{
        {DType::F16, 0x7BFF, {0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFFFF}},
        {DType::BF16, 0x7F7F, {0x7F80, 0xFF80, 0x7FC0, 0x7F81, 0xFFFF}},
    };
    constexpr std::size_t count = 64 * 3 + 13;
    onEveryKernelPath([&](KernelPath) {
        for (const auto& c : cases) {
            test::OffsetBuffer buffer(count * 2, 1);
            auto put = [&](std::size_t i, std::uint16_t v) { std::memcpy(buffer.data() + 2 * i, &v, 2); };
            for (std::size_t i = 0; i < count; ++i) put(i, i % 2 ? c.largestFinite : static_cast<std::uint16_t>(c.largestFinite | 0x8000));
            EXPECT_EQ(firstNonFinite(buffer.data(), c.type, count), std::nullopt) << dtypeName(c.type);
            for (const auto pattern : c.bad) {
                for (std::size_t at = 0; at < count; ++at) {
                    put(at, pattern);
                    put(count - 1, pattern);  // a later one does not hide the first
                    ASSERT_EQ(firstNonFinite(buffer.data(), c.type, count), at) << dtypeName(c.type) << std::hex << pattern;
                    put(at, c.largestFinite);
                    put(count - 1, c.largestFinite);
                }
            }
            put(5, c.bad.front());
            EXPECT_EQ(firstNonFinite(buffer.data(), c.type, 5), std::nullopt);  // past the count is not read
        }
    });
    EXPECT_THROW(firstNonFinite(nullptr, DType::F32, 0), EngineError);
}

// On a pool the data is read in chunks of 2^20 values side by side: the first bad value is still
// the one found, wherever the chunks' threads come upon theirs.
TEST(FiniteCheck, ThePoolsChecksFindTheFirstBadValueOfAllChunks) {
    ComputePool pool(4);
    const std::size_t count = (std::size_t(5) << 20) + 77;
    std::vector<std::uint16_t> values(count, 0x3c00);  // fp16 1.0
    const auto* data = reinterpret_cast<const std::byte*>(values.data());
    EXPECT_EQ(firstNonFinite(pool, data, DType::F16, count), std::nullopt);
    values[count - 1] = 0x7c00;  // +inf in the short last chunk
    EXPECT_EQ(firstNonFinite(pool, data, DType::F16, count), count - 1);
    values[(std::size_t(3) << 20) + 5] = 0x7e00;  // a NaN in the fourth
    values[(std::size_t(1) << 20) - 1] = 0xfc00;  // −inf at the first chunk's end
    EXPECT_EQ(firstNonFinite(pool, data, DType::F16, count), (std::size_t(1) << 20) - 1);
    EXPECT_EQ(firstNonFinite(pool, data, DType::F16, std::size_t(1) << 19), std::nullopt);  // one chunk
}

TEST(FiniteCheck, FindsNonFiniteFloatsAndMayExcuseMinusInfinity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    onEveryKernelPath([&](KernelPath) {
        for (const std::size_t at : {0u, 7u, 8u, 30u, 36u}) {
            std::vector<float> values(37, std::numeric_limits<float>::max());
            values[at] = nan;
            EXPECT_EQ(firstNonFinite(values), at);
            EXPECT_EQ(firstNonFinite(values, true), at);
            values[at] = inf;
            EXPECT_EQ(firstNonFinite(values, true), at);
            values[at] = -inf;
            EXPECT_EQ(firstNonFinite(values), at);
            EXPECT_EQ(firstNonFinite(values, true), std::nullopt);
            values[at] = -std::numeric_limits<float>::max();
            EXPECT_EQ(firstNonFinite(values), std::nullopt);
        }
        EXPECT_EQ(firstNonFinite(std::span<const float>{}), std::nullopt);
    });
}

}  // namespace
}  // namespace lark::engines
