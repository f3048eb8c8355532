/*
 * Checks how a typed view over raw memory turns shapes and strides, both counted in elements, into
 * addresses, and which bad indexes and shapes it refuses with an EngineError.
 */
#include "engines/compute/TensorView.hpp"

#include "engines/compute/EngineError.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace lark::engines {
namespace {

TEST(TensorView, ContiguousShapeStridesAndIndexing) {
    std::vector<std::uint16_t> data(2 * 3 * 4);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint16_t(i);
    const TensorView t(data.data(), DType::F16, {2, 3, 4});
    EXPECT_EQ(t.rank(), 3u);
    EXPECT_EQ(t.stride(0), 12u);
    EXPECT_EQ(t.stride(2), 1u);
    EXPECT_EQ(t.elementCount(), 24u);
    EXPECT_EQ(t.byteSize(), 48u);
    EXPECT_TRUE(t.isContiguous());
    // The offset is the sum of index times stride: 1*12 + 2*4 + 3 = 23. Below, each [] drops the
    // leading dimension, so [1][2] and then 1 give 12 + 8 + 1 = 21.
    EXPECT_EQ(loadUnaligned<std::uint16_t>(t.at({1, 2, 3})), 23);
    EXPECT_EQ(loadUnaligned<std::uint16_t>(t[1][2].at({1})), 21);
    EXPECT_EQ(t[1].describe(), "F16 [3, 4]");
    EXPECT_EQ(t.reshaped({6, 4}).dim(0), 6u);
    EXPECT_THROW((void)t.at({2, 0, 0}), EngineError);
    EXPECT_THROW((void)t.at({0, 0}), EngineError);
    EXPECT_THROW((void)t.reshaped({5, 5}), EngineError);
    EXPECT_THROW((void)t[2], EngineError);
}

TEST(TensorView, StridedViewIsNotContiguous) {
    std::vector<float> data(4 * 8);
    const std::size_t shape[] = {4, 3};
    const std::size_t strides[] = {8, 1};  // the first 3 columns of a [4, 8] matrix
    const TensorView t(data.data(), DType::F32, shape, strides);
    EXPECT_FALSE(t.isContiguous());
    // Row 2, column 1 is element 2*8 + 1 = 17; packed rows of 3 would give 7.
    EXPECT_EQ(t.at({2, 1}), reinterpret_cast<const std::byte*>(&data[17]));
    EXPECT_THROW((void)t.reshaped({12}), EngineError);
}

}  // namespace
}  // namespace lark::engines
