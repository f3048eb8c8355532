/*
 * Checks the fp16 and bf16 conversions in two layers. The scalar functions are first held to
 * hand-worked bit patterns, rounding ties and round trips over the 16-bit patterns. Those scalar
 * results then serve as the reference for the bulk toFloat and fromFloat, run on each kernel path
 * the CPU supports. NaNs are compared only as NaNs, since their payload bits may change, while
 * other results must match exactly.
 */
#include "engines/compute/Convert.hpp"

#include "KernelPaths.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace lark::engines {
namespace {

using test::onEveryKernelPath;

// A pattern and the float it stands for exactly, so one row can test both directions without
// rounding.
struct HalfCase {
    std::uint16_t bits;
    float value;
};

TEST(Convert, HalfToFloatTable) {
    const float inf = std::numeric_limits<float>::infinity();
    const HalfCase cases[] = {
        {0x0000, 0.0f},          {0x8000, -0.0f},          {0x0001, 0x1p-24f},      {0x8001, -0x1p-24f},
        {0x03ff, 1023 * 0x1p-24f}, {0x0400, 0x1p-14f},      {0x3c00, 1.0f},          {0x3c01, 1.0f + 0x1p-10f},
        {0xc000, -2.0f},         {0x7bff, 65504.0f},       {0x7c00, inf},           {0xfc00, -inf},
    };
    for (const auto& c : cases) {
        // Compared as bits because float equality takes 0.0f and -0.0f as the same and would hide
        // a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(halfToFloat(c.bits)), std::bit_cast<std::uint32_t>(c.value))
            << std::hex << c.bits;
        EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    }
    EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
    EXPECT_TRUE(std::isnan(halfToFloat(0x7c01)));  // signalling pattern stays a NaN
    EXPECT_TRUE(std::isnan(halfToFloat(0xfe00)));
}

// An fp16 value has 10 fraction bits, so neighbours just above 1.0 lie 2^-10 apart and 2^-11 is
// half a step. For example 1 + 3 * 2^-11 lies midway between 0x3c01 and 0x3c02, and the tie goes
// to 0x3c02, whose last bit is 0.
TEST(Convert, FloatToHalfRoundsToNearestEven) {
    const struct {
        float value;
        std::uint16_t bits;
    } cases[] = {
        {1.0f + 0x1p-11f, 0x3c00},           // halfway: to even (down)
        {1.0f + 3 * 0x1p-11f, 0x3c02},       // halfway: to even (up)
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},
        {65519.0f, 0x7bff},                  // just below the halfway point to infinity
        {65520.0f, 0x7c00},                  // halfway: rounds to even = infinity
        {1e10f, 0x7c00},
        {-1e10f, 0xfc00},
        {0x1p-25f, 0x0000},                  // halfway to the smallest subnormal: to even (zero)
        {1.5f * 0x1p-25f, 0x0001},
        {3 * 0x1p-25f, 0x0002},              // halfway between 1 and 2 subnormal units: even
        {0x1p-30f, 0x0000},
        {-0x1p-30f, 0x8000},
        {0x1p-14f - 0x1p-26f, 0x0400},       // rounds up into the smallest normal
    };
    for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    // The mask keeps the five exponent bits and the top fraction bit, which mark a quiet NaN; sign
    // and remaining payload are left open.
    EXPECT_EQ(floatToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x7e00, 0x7e00);
    EXPECT_EQ(floatToHalf(std::bit_cast<float>(0x7f800001u)) & 0x7e00, 0x7e00);  // signalling → quiet NaN
}

TEST(Convert, EveryHalfSurvivesTheRoundTrip) {
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 after 0xffff and never
    // end the loop.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const float f = halfToFloat(std::uint16_t(h));
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(f))));
            continue;
        }
        ASSERT_EQ(floatToHalf(f), h) << std::hex << h;
    }
}

TEST(Convert, Bf16TableAndRounding) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(bf16ToFloat(0x3f80), 1.0f);
    EXPECT_EQ(bf16ToFloat(0xc000), -2.0f);
    // A bf16 pattern is the upper half of a float's bits, so 0x0001 widens to 0x00010000.
    EXPECT_EQ(bf16ToFloat(0x0001), std::bit_cast<float>(0x00010000u));  // subnormal
    EXPECT_EQ(bf16ToFloat(0x7f80), inf);
    EXPECT_EQ(bf16ToFloat(0xff80), -inf);
    EXPECT_TRUE(std::isnan(bf16ToFloat(0x7fc0)));
    // The lower 16 bits are what rounding drops, and 0x8000 there is exactly half a step. 0x3f80
    // is even and stays, while 0x3f81 below is odd and moves up to 0x3f82.
    EXPECT_EQ(floatToBf16(std::bit_cast<float>(0x3f808000u)), 0x3f80);  // halfway: to even (down)
    EXPECT_EQ(floatToBf16(std::bit_cast<float>(0x3f818000u)), 0x3f82);  // halfway: to even (up)
    EXPECT_EQ(floatToBf16(std::bit_cast<float>(0x3f808001u)), 0x3f81);
    EXPECT_EQ(floatToBf16(std::bit_cast<float>(0x7f7fffffu)), 0x7f80);  // largest float rounds to infinity
    EXPECT_EQ(floatToBf16(std::bit_cast<float>(0x00018000u)), 0x0002);  // subnormal, halfway up to even
    EXPECT_EQ(floatToBf16(std::bit_cast<float>(0x7f800001u)) & 0x7fc0, 0x7fc0);  // NaN stays NaN, quiet
    EXPECT_EQ(floatToBf16(inf), 0x7f80);
    for (std::uint32_t b = 0; b < 0x10000; ++b) {
        const float f = bf16ToFloat(std::uint16_t(b));
        if (!std::isnan(f)) {
            ASSERT_EQ(floatToBf16(f), b) << std::hex << b;
        }
    }
}

// Every 16-bit pattern and a spread of floats, through the bulk converters at odd lengths and
// unaligned addresses, must equal the scalar conversion bit for bit (NaN: still NaN).
TEST(Convert, BulkRowsMatchScalarOnEveryPath) {
    // The range goes past 65520, from where fp16 rounds to infinity, so random values reach the
    // overflow case too.
    std::vector<float> floats = test::randomFloats(4099, 7, -70000.0f, 70000.0f);
    const float specials[] = {0.0f, -0.0f, 0x1p-24f, 0x1p-25f, 0x1p-14f, 65504.0f, 65520.0f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1e-8f, 3.0e-5f, -6.1e-5f};
    // The last of the 13 specials lands at 12 * 97 = 1164, below index 2000, so the scaling that
    // follows leaves them as they are.
    for (std::size_t i = 0; i < std::size(specials); ++i) floats[i * 97] = specials[i];
    for (std::size_t i = 0; i < 1000; ++i) floats[2000 + i] = floats[2000 + i] * 1e-9f;  // subnormal range

    // A failed ASSERT inside this lambda leaves only the lambda, so the remaining kernel paths
    // still run.
    onEveryKernelPath([&](KernelPath) {
        for (DType type : {DType::F16, DType::BF16}) {
            for (std::size_t n : {std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(17), floats.size()}) {
                // An odd address cannot be read through a uint16_t pointer, hence the memcpy of
                // each result below.
                test::OffsetBuffer narrow(2 * n, 1);
                fromFloat(floats.data(), narrow.data(), type, n);
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint16_t got;
                    std::memcpy(&got, narrow.data() + 2 * i, 2);
                    const std::uint16_t want = type == DType::F16 ? floatToHalf(floats[i]) : floatToBf16(floats[i]);
                    if (std::isnan(floats[i])) {
                        ASSERT_TRUE(std::isnan(loadAsFloat(&got, type)));
                    } else {
                        ASSERT_EQ(got, want) << dtypeName(type) << " n=" << n << " i=" << i << " " << floats[i];
                    }
                }
            }
            test::OffsetBuffer all(2 * 65536, 3);
            for (std::uint32_t h = 0; h < 65536; ++h) {
                const auto bits = std::uint16_t(h);
                std::memcpy(all.data() + 2 * h, &bits, 2);
            }
            // Starting five values in shifts the source by 10 bytes and leaves 65531 values, an
            // odd count. Pattern h therefore ends up at wide[h - 5].
            std::vector<float> wide(65536 - 5);
            toFloat(all.data() + 2 * 5, type, wide.data(), wide.size());
            for (std::uint32_t h = 5; h < 65536; ++h) {
                const float want = type == DType::F16 ? halfToFloat(std::uint16_t(h)) : bf16ToFloat(std::uint16_t(h));
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(wide[h - 5]));
                } else {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[h - 5]), std::bit_cast<std::uint32_t>(want))
                        << std::hex << h;
                }
            }
        }
    });
}

// Pointers and count are valid for one 32-bit value, so the type is the only reason to refuse.
TEST(Convert, RefusesNonFloatTypes) {
    float out = 0;
    std::uint32_t in = 0;
    EXPECT_THROW(toFloat(&in, DType::U32, &out, 1), std::runtime_error);
    EXPECT_THROW(fromFloat(&out, &in, DType::I32, 1), std::runtime_error);
}

}  // namespace
}  // namespace lark::engines
