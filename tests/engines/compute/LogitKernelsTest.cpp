#include "engines/compute/LogitKernels.hpp"

#include "KernelPaths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lark::engines {
namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Rows of logits with what an order has to get right: the largest value twice (the first
// counts), a vector's width from the start, in a tail, at the very end, masked runs at −∞.
struct Row {
    const char* name;
    std::size_t n;
    std::vector<std::pair<std::size_t, float>> set;
    std::size_t maskedEvery = 0;  // every maskedEvery-th value −∞ (none for 0)
};

std::vector<float> values(const Row& row) {
    auto x = test::randomFloats(row.n + 1, std::uint32_t(row.n), -20.0f, 20.0f);
    x.erase(x.begin());  // one float past an aligned address: the vector paths read unaligned
    if (row.maskedEvery > 0)
        for (std::size_t i = 0; i < row.n; i += row.maskedEvery) x[i] = minusInfinity;
    for (const auto& [i, v] : row.set) x[i] = v;
    return x;
}

const Row rows[] = {
    {"one", 1, {}},
    {"a tie in one vector", 16, {{5, 30.0f}, {9, 30.0f}}},
    {"a tie across vectors", 100, {{70, 30.0f}, {17, 30.0f}}},
    {"the largest in the tail", 51866, {{51865, 25.0f}}},
    {"the largest first", 51866, {{0, 25.0f}, {51865, 25.0f}}},
    {"masked halves", 51866, {{40001, 21.0f}}, 2},
    {"every value -inf", 37, {}, 1},
};

TEST(LogitKernels, FirstLargestIsTheFirstOfEquals) {
    test::onEveryKernelPath([](KernelPath) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const auto x = values(row);
            const auto want = std::size_t(std::max_element(x.begin(), x.end()) - x.begin());
            EXPECT_EQ(firstLargest(x.data(), row.n), want);
        }
        EXPECT_EQ(firstLargest(nullptr, 0), 0u);
    });
}

TEST(LogitKernels, ExpSumMatchesTheDoubleSumAndLeavesTheValues) {
    test::onEveryKernelPath([](KernelPath) {
        for (const Row& row : rows) {
            if (row.maskedEvery == 1) continue;  // −∞ − −∞ has no sum
            SCOPED_TRACE(row.name);
            auto x = values(row);
            const float top = *std::max_element(x.begin(), x.end());
            double want = 0;
            for (const float v : x) want += std::exp(double(v) - top);
            const auto before = x;
            // 1e-6 relative: the terms' fp32 rounding, never an fp32 sum's drift over 50,000 terms
            EXPECT_NEAR(expSum(x.data(), row.n, top), want, 1e-6 * want);
            EXPECT_EQ(x, before);
        }
        // 50,000 equal terms: an fp32 sum would drift by far more than 1e-6
        const std::vector<float> flat(51866, -2.0f);
        EXPECT_NEAR(expSum(flat.data(), flat.size(), 0.0f), 51866 * std::exp(-2.0), 1e-6 * 51866 * std::exp(-2.0));
    });
}

}  // namespace
}  // namespace lark::engines
