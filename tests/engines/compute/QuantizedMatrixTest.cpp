#include "engines/compute/QuantizedMatrix.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "KernelPaths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace lark::engines {
namespace {

// A 4-bit matrix laid out as a model file holds it, every tensor at an odd address.
struct PackedMatrix {
    PackedMatrix(std::size_t rows, std::size_t cols, DType scaleType, std::size_t group = 64)
        : rows(rows), cols(cols), group(group), type(scaleType), codes(rows * cols / 2, 1),
          scaleBytes(rows * (cols / group) * 2, 3), biasBytes(rows * (cols / group) * 2, 5) {}

    void setCode(std::size_t r, std::size_t c, unsigned q) {
        std::byte* word = codes.data() + r * cols / 2 + (c / 8) * 4;
        std::uint32_t w;
        std::memcpy(&w, word, 4);
        w = (w & ~(0xfu << (4 * (c % 8)))) | (std::uint32_t(q) << (4 * (c % 8)));
        std::memcpy(word, &w, 4);
    }
    void setGroup(std::size_t r, std::size_t g, float scale, float bias) {
        const std::size_t at = (r * (cols / group) + g) * 2;
        fromFloat(&scale, scaleBytes.data() + at, type, 1);
        fromFloat(&bias, biasBytes.data() + at, type, 1);
    }
    QuantizedMatrix view() {
        return QuantizedMatrix(TensorView(codes.data(), DType::U32, {rows, cols / 8}),
                               TensorView(scaleBytes.data(), type, {rows, cols / group}),
                               TensorView(biasBytes.data(), type, {rows, cols / group}), group);
    }
    // Random codes, scales and biases; returns the dequantised matrix as the reference sees it.
    std::vector<float> randomise(std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
        std::vector<float> dense(rows * cols);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t g = 0; g < cols / group; ++g) {
                setGroup(r, g, dist(rng), 8 * dist(rng));
                const std::size_t at = (r * (cols / group) + g) * 2;
                const float s = loadAsFloat(scaleBytes.data() + at, type);
                const float b = loadAsFloat(biasBytes.data() + at, type);
                for (std::size_t c = g * group; c < (g + 1) * group; ++c) {
                    const unsigned q = rng() & 0xfu;
                    setCode(r, c, q);
                    dense[r * cols + c] = s * float(q) + b;
                }
            }
        return dense;
    }

    std::size_t rows, cols, group;
    DType type;
    test::OffsetBuffer codes, scaleBytes, biasBytes;
};

// q = c mod 16 with scale 1 and bias 0 must come back as exactly c mod 16: nibble order (least
// significant first) and the group mapping (columns 64g … 64g+63 share scale g).
TEST(QuantizedMatrix, HandBuiltCodesDequantiseToColumnModSixteen) {
    for (DType type : {DType::BF16, DType::F16}) {
        SCOPED_TRACE(std::string(dtypeName(type)));
        PackedMatrix m(3, 192, type);
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 192; ++c) m.setCode(r, c, unsigned(c % 16));
            for (std::size_t g = 0; g < 3; ++g) m.setGroup(r, g, 1.0f, 0.0f);
        }
        // the first word of a row, as the packer writes it: element c at bits 4·c
        std::uint32_t first;
        std::memcpy(&first, m.codes.data(), 4);
        EXPECT_EQ(first, 0x76543210u);
        const QuantizedMatrix q = m.view();
        std::vector<float> row(192);
        for (std::size_t r = 0; r < 3; ++r) {
            dequantizeRow(q, r, row.data());
            for (std::size_t c = 0; c < 192; ++c) {
                ASSERT_EQ(row[c], float(c % 16)) << "row " << r << " column " << c;
                ASSERT_EQ(q.code(r, c), c % 16);
            }
        }
        // Scales and biases apply per group of 64 columns.
        m.setGroup(1, 1, 2.0f, -1.0f);
        dequantizeRow(q, 1, row.data());
        EXPECT_EQ(row[63], 15.0f);
        EXPECT_EQ(row[64], -1.0f);
        EXPECT_EQ(row[127], 2.0f * 15 - 1);
        EXPECT_EQ(row[128], 0.0f);
    }
}

struct QuantShape {
    std::size_t rows, cols, group;
};

TEST(QuantizedMatrix, ProductsMatchTheDequantisedReferenceOnEveryPath) {
    const QuantShape shapes[] = {{1, 64, 64}, {7, 192, 64}, {33, 320, 64}, {17, 96, 32}, {9, 640, 64}, {70, 512, 128}};
    ComputePool pool(3);
    test::onEveryKernelPath([&](KernelPath) {
        for (const QuantShape& s : shapes) {
            for (DType type : {DType::BF16, DType::F16}) {
                SCOPED_TRACE(std::string(dtypeName(type)) + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols));
                PackedMatrix packed(s.rows, s.cols, type, s.group);
                const std::vector<float> dense = packed.randomise(s.rows * 31 + s.cols);
                const QuantizedMatrix q = packed.view();
                for (std::size_t m : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(67)}) {
                    const std::size_t ldx = s.cols + 1;
                    const std::size_t ldy = s.rows + 3;
                    const auto x = test::randomFloats(m * ldx, 11);
                    std::vector<float> y(m * ldy, 0.0f);
                    if (m == 1)
                        quantMatvec(pool, q, x.data(), y.data());
                    else
                        quantMatmul(pool, q, m, x.data(), ldx, y.data(), ldy);
                    for (std::size_t i = 0; i < m; ++i)
                        for (std::size_t r = 0; r < s.rows; ++r) {
                            double want = 0;
                            for (std::size_t c = 0; c < s.cols; ++c)
                                want += double(dense[r * s.cols + c]) * double(x[i * ldx + c]);
                            ASSERT_NEAR(y[i * ldy + r], want, 2e-5 * double(s.cols)) << "m=" << m << " (" << i << ", " << r << ")";
                        }
                }
            }
        }
    });
}

// The vector path's documented bound: every x counts with an error of at most 1.5e-5 of the
// largest |x| in its block of 64 columns, also beside an outlier a thousand times larger.
TEST(QuantizedMatrix, VectorPathStaysWithinItsBoundBesideOutliers) {
    if (!kernelPathSupported(KernelPath::Avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
    ComputePool pool(2);
    PackedMatrix packed(40, 256, DType::F16);
    const std::vector<float> dense = packed.randomise(5);
    const QuantizedMatrix q = packed.view();
    auto x = test::randomFloats(256, 6, -0.01f, 0.01f);
    x[3] = 10.0f;     // block 0
    x[130] = -7.5f;   // block 2
    std::vector<float> y(40);
    ScopedKernelPath avx2(KernelPath::Avx2);
    quantMatvec(pool, q, x.data(), y.data());
    for (std::size_t r = 0; r < 40; ++r) {
        double want = 0, bound = 0;
        for (std::size_t block = 0; block < 4; ++block) {
            double largest = 0, weights = 0;
            for (std::size_t c = 64 * block; c < 64 * block + 64; ++c) {
                largest = std::max(largest, double(std::fabs(x[c])));
                weights += std::fabs(double(dense[r * 256 + c]));
                want += double(dense[r * 256 + c]) * double(x[c]);
            }
            bound += 1.5e-5 * largest * weights;
        }
        EXPECT_NEAR(y[r], want, bound + 1e-6 * std::fabs(want)) << "row " << r;
    }
}

// Rows of x that are all zero, tiny, or hold a non-finite value: exact zeros, no division by
// zero in the vector path's split of x, and infinities that reach the output.
TEST(QuantizedMatrix, ZeroTinyAndNonFiniteVectors) {
    ComputePool pool(2);
    PackedMatrix packed(5, 128, DType::BF16);
    const std::vector<float> dense = packed.randomise(3);
    const QuantizedMatrix q = packed.view();
    test::onEveryKernelPath([&](KernelPath) {
        std::vector<float> x(128, 0.0f), y(5);
        quantMatvec(pool, q, x.data(), y.data());
        for (float v : y) EXPECT_EQ(v, 0.0f);
        std::fill(x.begin(), x.begin() + 64, 1e-42f);  // subnormal
        quantMatvec(pool, q, x.data(), y.data());
        for (float v : y) EXPECT_NEAR(v, 0.0f, 1e-38f);
        x[70] = std::numeric_limits<float>::infinity();
        quantMatvec(pool, q, x.data(), y.data());
        for (std::size_t r = 0; r < 5; ++r) EXPECT_FALSE(std::isfinite(y[r])) << r;
    });
}

TEST(QuantizedMatrix, RefusesInconsistentTensors) {
    std::vector<std::uint32_t> w(4 * 8);
    std::vector<std::uint16_t> s(4), b(4);
    const TensorView weight(w.data(), DType::U32, {4, 8});
    const TensorView scales(s.data(), DType::BF16, {4, 1});
    const TensorView biases(b.data(), DType::BF16, {4, 1});
    EXPECT_NO_THROW(QuantizedMatrix(weight, scales, biases));
    EXPECT_THROW(QuantizedMatrix(TensorView(w.data(), DType::I32, {4, 8}), scales, biases), EngineError);
    EXPECT_THROW(QuantizedMatrix(weight, TensorView(s.data(), DType::F32, {4, 1}), biases), EngineError);
    EXPECT_THROW(QuantizedMatrix(weight, scales, TensorView(b.data(), DType::F16, {4, 1})), EngineError);
    EXPECT_THROW(QuantizedMatrix(weight, TensorView(s.data(), DType::BF16, {2, 2}), biases), EngineError);
    EXPECT_THROW(QuantizedMatrix(weight, scales, biases, 32), EngineError);  // would need 2 groups a row
    EXPECT_THROW(QuantizedMatrix(weight, scales, biases, 12), EngineError);
}

}  // namespace
}  // namespace lark::engines
