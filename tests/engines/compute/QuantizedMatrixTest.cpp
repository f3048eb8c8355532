#include "engines/compute/QuantizedMatrix.hpp"
#include "engines/compute/QuantizedInput.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/Int4Kernels.hpp"
#include "engines/compute/Int4PanelAvx2.hpp"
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

// The integer paths' stated bound for row r · x: each x counts with an error of at most
// max|x_g| / 254 of its group (int8 per group), times the row's |scale · q| there; plus fp32
// rounding of the sums.
double int8Bound(const QuantizedMatrix& w, std::size_t r, const float* x) {
    double bound = 0, magnitude = 0;
    for (std::size_t g = 0; g < w.groups(); ++g) {
        double largest = 0, codes = 0;
        for (std::size_t c = g * w.groupSize(); c < (g + 1) * w.groupSize(); ++c) {
            largest = std::max(largest, double(std::fabs(x[c])));
            codes += w.code(r, c);
            magnitude += std::fabs((w.scale(r, g) * w.code(r, c) + w.bias(r, g)) * double(x[c]));
        }
        bound += std::fabs(w.scale(r, g)) * codes * largest / 254.0;
    }
    return bound + 1e-6 * magnitude;
}

double exactProduct(const std::vector<float>& dense, std::size_t r, std::size_t cols, const float* x) {
    double want = 0;
    for (std::size_t c = 0; c < cols; ++c) want += double(dense[r * cols + c]) * double(x[c]);
    return want;
}

// Rows not a multiple of the 4-row pass or of the blocked body's 32-row panel (20: a panel whose
// second 16 rows are partly there), columns not a multiple of the 128-column AVX-512 load or of
// the 64-column chunk (groups of 32: a last half chunk), groups not a multiple of the 8 whose
// scales load together (also past whole blocks of 8: 18, 19 and 11 groups, of 64, of 32 with a
// last half chunk, and of 128), a last run of exactly 8 of the AVX-512 body's 16 groups (alone
// and after whole runs: 512 and 2560 columns in groups of 64, the model's), groups of 128 and 192
// (several chunks per group), groups of 16 (no integer form: the fp32 reference).
const QuantShape kShapes[] = {{1, 64, 64},    {7, 192, 64},  {33, 320, 64},  {17, 96, 32},   {6, 160, 32},
                              {20, 1152, 64}, {9, 640, 64},  {70, 512, 128}, {5, 384, 192},  {4, 48, 16},
                              {6, 608, 32},   {5, 1408, 128}, {3, 512, 64},  {6, 2560, 64}};

TEST(QuantizedMatrix, ProductsMatchTheDequantisedReferenceOnEveryPath) {
    ComputePool pool(3);
    test::onEveryKernelBody([&](KernelPath path, bool) {
        for (const QuantShape& s : kShapes) {
            for (DType type : {DType::BF16, DType::F16}) {
                SCOPED_TRACE(std::string(dtypeName(type)) + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols) +
                             " groups of " + std::to_string(s.group));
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
                            const float* xi = x.data() + i * ldx;
                            // the fp32 reference, and the integer form within its bound
                            const bool fp32 = path == KernelPath::Scalar || s.group % 32 != 0;
                            const double tolerance = fp32 ? 2e-5 * double(s.cols) : int8Bound(q, r, xi);
                            ASSERT_NEAR(y[i * ldy + r], exactProduct(dense, r, s.cols, xi), tolerance)
                                << "m=" << m << " (" << i << ", " << r << ")";
                        }
                }
            }
        }
    });
}

// The block layout holds every element of the row layout, and every product over it gives the row
// layout's values bit for bit (the kernels read the same bytes in the same order): on every path,
// for one vector and for the prefill route, with rows cutting the last block (a short block padded
// with zero rows) and groups cutting the last 16-group run (9, 18, 11 and 40 groups, one of them
// with a trailing 64-column half of a 128-column load). The copy sits at an odd address: nothing
// may count on its alignment.
TEST(QuantizedMatrix, BlockLayoutKeepsEveryValueAndProduct) {
    ComputePool pool(3);
    for (const QuantShape& s : kShapes) {
        PackedMatrix packed(s.rows, s.cols, s.group == 64 ? DType::BF16 : DType::F16, s.group);
        packed.randomise(s.rows * 7 + s.cols);
        const QuantizedMatrix rows = packed.view();
        if (!rows.blockable()) {
            std::vector<std::byte> out(64);
            EXPECT_THROW(rows.packBlocks(0, 0, out.data()), EngineError) << s.group;
            continue;
        }
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " groups of " + std::to_string(s.group));
        test::OffsetBuffer out(rows.packedBytes(), 5);
        // in two parts, as threads write them
        const std::size_t half = rows.blockCount() / 2;
        rows.packBlocks(half, rows.blockCount(), out.data());
        rows.packBlocks(0, half, out.data());
        const QuantizedMatrix blocks = rows.inBlocks(out.data());
        ASSERT_EQ(blocks.layout(), QuantizedMatrix::Layout::Blocks);
        ASSERT_EQ(blocks.byteSize(), rows.byteSize());
        for (std::size_t r = 0; r < s.rows; ++r) {
            for (std::size_t g = 0; g < rows.groups(); ++g) {
                ASSERT_EQ(blocks.scale(r, g), rows.scale(r, g)) << r << ", group " << g;
                ASSERT_EQ(blocks.bias(r, g), rows.bias(r, g)) << r << ", group " << g;
            }
            for (std::size_t c = 0; c < s.cols; ++c) ASSERT_EQ(blocks.code(r, c), rows.code(r, c)) << r << ", " << c;
            std::vector<float> want(s.cols), got(s.cols);
            dequantizeRow(rows, r, want.data());
            dequantizeRow(blocks, r, got.data());
            ASSERT_EQ(got, want) << "row " << r;
        }
        test::onEveryKernelBody([&](KernelPath, bool) {
            for (std::size_t m : {std::size_t(1), std::size_t(67)}) {
                const auto x = test::randomFloats(m * s.cols, 3);
                std::vector<float> want(m * s.rows), got(m * s.rows);
                quantMatmul(pool, rows, m, x.data(), s.cols, want.data(), s.rows);
                quantMatmul(pool, blocks, m, x.data(), s.cols, got.data(), s.rows);
                ASSERT_EQ(got, want) << "m=" << m;
            }
            // rows that start and end inside blocks, over a few whole blocks (read two at a time
            // from the range's halves, an odd one alone) or none
            QuantizedInput input;
            const auto x = test::randomFloats(s.cols, 4);
            input.prepare(pool, x.data(), 1, s.cols, s.cols, s.group);
            for (std::size_t r0 = 0; r0 < std::min<std::size_t>(s.rows, 6); ++r0)
                for (const std::size_t most : {5, 13, 23}) {
                    const std::size_t count = std::min<std::size_t>(s.rows - r0, most);
                    std::vector<float> want(count), got(count);
                    int4::dotRows(rows, r0, count, input, 0, want.data());
                    int4::dotRows(blocks, r0, count, input, 0, got.data());
                    ASSERT_EQ(got, want) << count << " rows from " << r0;
                }
        });
    }
}

// A matrix of a few rows in the block layout beside another in one fused pass: the pass's ranges
// cross into the second matrix inside one of its blocks; and a block layout is cut only at blocks.
TEST(QuantizedMatrix, BlockLayoutInFusedPassesAndCuts) {
    ComputePool pool(3);
    PackedMatrix a(13, 256, DType::BF16), b(22, 256, DType::BF16);
    a.randomise(8);
    b.randomise(9);
    const QuantizedMatrix qa = a.view(), qb = b.view();
    test::OffsetBuffer outA(qa.packedBytes(), 0), outB(qb.packedBytes(), 0);
    qa.packBlocks(0, qa.blockCount(), outA.data());
    qb.packBlocks(0, qb.blockCount(), outB.data());
    const QuantizedMatrix ba = qa.inBlocks(outA.data()), bb = qb.inBlocks(outB.data());
    test::onEveryKernelBody([&](KernelPath, bool) {
        const auto x = test::randomFloats(256, 6);
        QuantizedInput input;
        input.prepare(pool, x.data(), 1, 256, 256, 64);
        std::vector<float> ya(13), yb(22), za(13), zb(22);
        const QuantProduct rowsLayout[] = {{&qa, ya.data(), 13}, {&qb, yb.data(), 22}};
        const QuantProduct blockLayout[] = {{&ba, za.data(), 13}, {&bb, zb.data(), 22}};
        quantProducts(pool, input, rowsLayout);
        quantProducts(pool, input, blockLayout);
        EXPECT_EQ(za, ya);
        EXPECT_EQ(zb, yb);
    });
    const QuantizedMatrix tail = bb.rowRange(8, 14);
    EXPECT_EQ(tail.rows(), 14u);
    EXPECT_EQ(tail.code(0, 17), qb.code(8, 17));
    EXPECT_EQ(tail.bias(13, 3), qb.bias(21, 3));
    EXPECT_THROW(bb.rowRange(6, 4), EngineError);
    EXPECT_THROW(bb.rowRange(8, 15), EngineError);
}

// Row r of w · vector v of the prepared input in its int8 form, Σ_g scale_g · step_g · Σ q_w · q_x +
// bias_g · Σx_g in double, and the size of its terms (for the fp32 rounding of a kernel's sums).
struct Int8Form {
    double value = 0, magnitude = 0;
};
Int8Form int8Form(const QuantizedMatrix& w, std::size_t r, const QuantizedInput& input, std::size_t v) {
    Int8Form f;
    for (std::size_t g = 0; g < w.groups(); ++g) {
        double dot = 0;
        for (std::size_t c = g * w.groupSize(); c < (g + 1) * w.groupSize(); ++c) {
            const std::size_t slot = (c / 128) * 128 + (c % 2) * 64 + (c % 128) / 2;
            dot += double(w.code(r, c)) * input.codes(v)[slot];
        }
        const double term = double(w.scale(r, g)) * input.steps(v)[g] * dot;
        const double bias = double(w.bias(r, g)) * input.sums(v)[g];
        f.value += term + bias;
        f.magnitude += std::fabs(term) + std::fabs(bias);
    }
    return f;
}

// The integer paths compute exactly the input's int8 form, up to fp32 rounding — a wrong lane,
// nibble, group or factor shows at once: a few vectors (one at a time) and a prefill's many
// (the blocked bodies, AVX2's included, with groups of any multiple of 32).
TEST(QuantizedMatrix, IntegerPathsComputeTheInt8FormOfTheInput) {
    ComputePool pool(2);
    test::onEveryKernelBody([&](KernelPath path, bool) {
        if (path == KernelPath::Scalar) return;
        for (const QuantShape& s : kShapes) {
            if (s.group % 32 != 0) continue;
            SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " groups of " + std::to_string(s.group));
            PackedMatrix packed(s.rows, s.cols, DType::BF16, s.group);
            packed.randomise(s.cols + 7);
            const QuantizedMatrix q = packed.view();
            for (std::size_t m : {std::size_t(3), std::size_t(11)}) {
                SCOPED_TRACE("m=" + std::to_string(m));
                const auto x = test::randomFloats(m * s.cols, 12, -4.0f, 4.0f);
                QuantizedInput input;
                input.prepare(pool, x.data(), m, s.cols, s.cols, s.group);
                std::vector<float> y(m * s.rows);
                const QuantProduct product{&q, y.data(), s.rows};
                quantProducts(pool, input, std::span(&product, 1));
                for (std::size_t v = 0; v < m; ++v)
                    for (std::size_t r = 0; r < s.rows; ++r) {
                        const Int8Form want = int8Form(q, r, input, v);
                        ASSERT_NEAR(y[v * s.rows + r], want.value, 1e-6 * want.magnitude + 1e-30)
                            << "vector " << v << ", row " << r;
                    }
            }
        }
    });
}

// The AVX2 panel bodies, with AVX-VNNI and without, called directly: every count of vectors a
// block of 4 leaves (1–9, 13), starting past the input's first vector; rows not a multiple of the
// 16-row pass or of the 32-row panel (33, 47: a last panel of 1 and of 15 rows); groups of 32 (also
// a last half chunk: 96 and 160 columns), 64 (320: a last 64 of a 128-column block), 96 (groups
// across chunks, 288 columns ending in a half chunk) and 128. Each
// product equals the int8 form up to fp32 rounding, and outputs outside the panel's rows and the
// vectors asked for stay untouched.
const QuantShape kPanelShapes[] = {{33, 320, 64}, {47, 160, 32}, {16, 96, 32}, {40, 1408, 128}, {32, 256, 32},
                                   {9, 288, 96}};

TEST(QuantizedMatrix, Avx2PanelBodiesComputeTheInt8FormForEveryVectorCount) {
    if (!kernelPathSupported(KernelPath::Avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
    ComputePool pool(1);
    std::vector<bool> bodies{false};
    if (cpuFeatures().avxVnni) bodies.push_back(true);
    for (const bool vnni : bodies) {
        ScopedKernelPath avx2(KernelPath::Avx2, vnni);
        SCOPED_TRACE(vnni ? "AVX-VNNI" : "AVX2 without AVX-VNNI");
        for (const QuantShape& s : kPanelShapes) {
            ASSERT_TRUE(int4::panelMatmulAvx2(s.group));
            SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " groups of " + std::to_string(s.group));
            PackedMatrix packed(s.rows, s.cols, DType::F16, s.group);
            packed.randomise(s.rows + s.cols);
            const QuantizedMatrix q = packed.view();
            constexpr std::size_t first = 2;
            const std::size_t total = first + 13 + 1;
            const auto x = test::randomFloats(total * s.cols, 13, -3.0f, 3.0f);
            QuantizedInput input;
            input.prepare(pool, x.data(), total, s.cols, s.cols, s.group);
            int4::Panel panel;
            const std::size_t ldy = s.rows + 5;
            for (std::size_t m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13}) {
                SCOPED_TRACE("m=" + std::to_string(m));
                std::vector<float> y(total * ldy, -1.0f);
                for (std::size_t r0 = 0; r0 < s.rows; r0 += int4::kPanelRows) {
                    int4::packPanelAvx2(panel, q, r0);
                    int4::panelProductAvx2(panel, input, first, first + m, y.data() + r0, ldy);
                }
                for (std::size_t v = 0; v < total; ++v)
                    for (std::size_t r = 0; r < ldy; ++r) {
                        if (v < first || v >= first + m || r >= s.rows) {
                            ASSERT_EQ(y[v * ldy + r], -1.0f) << "vector " << v << ", row " << r;
                            continue;
                        }
                        const Int8Form want = int8Form(q, r, input, v);
                        ASSERT_NEAR(y[v * ldy + r], want.value, 1e-6 * want.magnitude + 1e-30)
                            << "vector " << v << ", row " << r;
                    }
            }
        }
    }
}

// The largest sums the integer bodies meet: every code 15 against inputs all at +127 or all at
// -127 (a constant vector), and a vector alternating between them column by column, over groups
// of 32 to 256. A body that kept more of a group's products in int16 than they fit would wrap
// here; random inputs sum far too small to show it.
TEST(QuantizedMatrix, IntegerBodiesHoldTheLargestSums) {
    ComputePool pool(1);
    for (const std::size_t group : {std::size_t(32), std::size_t(64), std::size_t(128), std::size_t(256)}) {
        SCOPED_TRACE("groups of " + std::to_string(group));
        constexpr std::size_t rows = 32, cols = 512;
        PackedMatrix packed(rows, cols, DType::F16, group);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) packed.setCode(r, c, 15);
            for (std::size_t g = 0; g < cols / group; ++g) packed.setGroup(r, g, 1.0f, 0.0f);
        }
        const QuantizedMatrix q = packed.view();
        constexpr std::size_t m = 9;  // two whole blocks of 4 vectors and a last one
        std::vector<float> x(m * cols);
        for (std::size_t v = 0; v < m; ++v)
            for (std::size_t c = 0; c < cols; ++c)
                x[v * cols + c] = v % 3 == 0 ? 1.0f : v % 3 == 1 ? -1.0f : c % 2 ? 1.0f : -1.0f;
        auto expectSums = [&](const std::vector<float>& y) {
            for (std::size_t v = 0; v < m; ++v) {
                const float want = v % 3 == 0 ? 15.0f * cols : v % 3 == 1 ? -15.0f * cols : 0.0f;
                for (std::size_t r = 0; r < rows; ++r)
                    ASSERT_NEAR(y[v * rows + r], want, 1e-3f) << "vector " << v << ", row " << r;
            }
        };
        test::onEveryKernelBody([&](KernelPath path, bool) {
            if (path == KernelPath::Scalar) return;
            QuantizedInput input;
            input.prepare(pool, x.data(), m, cols, cols, group);
            std::vector<float> y(m * rows);
            const QuantProduct product{&q, y.data(), rows};
            quantProducts(pool, input, std::span(&product, 1));
            expectSums(y);
            if (!int4::panelMatmulAvx2(group)) return;
            int4::Panel panel;
            int4::packPanelAvx2(panel, q, 0);
            std::fill(y.begin(), y.end(), 0.0f);
            int4::panelProductAvx2(panel, input, 0, m, y.data(), rows);
            expectSums(y);
        });
    }
}

// Where the AVX-512 packing runs too, the AVX2 one lays the panel out byte for byte alike: the
// quads (the padding of a short last block included) and the factors of the rows present.
TEST(QuantizedMatrix, Avx2PanelPackingEqualsThePanelsOwn) {
    if (!int4::blockedMatmul(64)) GTEST_SKIP() << "no AVX-512 VNNI panel body on this CPU";
    for (const QuantShape& s : {QuantShape{47, 320, 64}, QuantShape{32, 1152, 128}, QuantShape{5, 192, 64}}) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
        PackedMatrix packed(s.rows, s.cols, DType::BF16, s.group);
        packed.randomise(s.rows * 3 + 1);
        const QuantizedMatrix q = packed.view();
        for (std::size_t r0 = 0; r0 < s.rows; r0 += int4::kPanelRows) {
            int4::Panel own, avx2;
            own.pack(q, r0);
            int4::packPanelAvx2(avx2, q, r0);
            ASSERT_EQ(avx2.r0, own.r0);
            ASSERT_EQ(avx2.rows, own.rows);
            ASSERT_EQ(avx2.quads.size(), own.quads.size());
            for (std::size_t i = 0; i < own.quads.size(); ++i)
                ASSERT_EQ(avx2.quads[i], own.quads[i]) << "byte " << i << " (quad " << i / 128 << ", row " << i % 128 / 4 << ")";
            ASSERT_EQ(avx2.scales.size(), own.scales.size());
            for (std::size_t g = 0; g < q.groups(); ++g)
                for (std::size_t l = 0; l < own.rows; ++l) {
                    ASSERT_EQ(avx2.scales[g * int4::kPanelRows + l], own.scales[g * int4::kPanelRows + l]) << g << ", " << l;
                    ASSERT_EQ(avx2.biases[g * int4::kPanelRows + l], own.biases[g * int4::kPanelRows + l]) << g << ", " << l;
                }
        }
    }
}

// One prepared input, several matrices: q, k and v in one pass equal their products one by one;
// gate and up in one pass equal silu(gate · x) · (up · x). The passes split the matrices' rows,
// taken one after another, into ranges: small matrices put range ends inside the second and past
// the third; on one thread the ranges run hundreds of rows, longer than the gate and up step.
struct FusedShape {
    unsigned threads;
    std::size_t a, b, c;
};
const FusedShape kFused[] = {{3, 40, 12, 12}, {1, 600, 12, 260}};

TEST(QuantizedMatrix, FusedPassesEqualTheSeparateProducts) {
    for (const FusedShape& f : kFused) {
        SCOPED_TRACE(std::to_string(f.threads) + " threads, " + std::to_string(f.a) + ", " + std::to_string(f.b) + " and " +
                     std::to_string(f.c) + " rows");
        ComputePool pool(f.threads);
        PackedMatrix a(f.a, 256, DType::BF16), b(f.b, 256, DType::BF16), c(f.c, 256, DType::BF16);
        a.randomise(1);
        b.randomise(2);
        c.randomise(3);
        const QuantizedMatrix qa = a.view(), qb = b.view(), qc = c.view();
        test::onEveryKernelBody([&](KernelPath, bool) {
            for (std::size_t m : {std::size_t(1), std::size_t(3), std::size_t(9)}) {
                SCOPED_TRACE("m=" + std::to_string(m));
                const auto x = test::randomFloats(m * 256, 5);
                QuantizedInput input;
                input.prepare(pool, x.data(), m, 256, 256, 64);
                std::vector<float> ya(m * f.a), yb(m * f.b), yc(m * f.c);
                const QuantProduct products[] = {{&qa, ya.data(), f.a}, {&qb, yb.data(), f.b}, {&qc, yc.data(), f.c}};
                quantProducts(pool, input, products);
                std::vector<float> alone(m * std::max({f.a, f.b, f.c}));
                for (const QuantProduct& p : products) {
                    quantMatmul(pool, *p.w, m, x.data(), 256, alone.data(), p.ldy);
                    for (std::size_t i = 0; i < m * p.w->rows(); ++i) ASSERT_EQ(p.y[i], alone[i]) << i;
                }

                PackedMatrix upPacked(f.a, 256, DType::BF16);
                upPacked.randomise(4);
                const QuantizedMatrix up = upPacked.view();
                const std::size_t ld = f.a + 1;
                std::vector<float> fused(m * ld), gate(m * f.a), upOut(m * f.a);
                quantGateUp(pool, input, qa, up, fused.data(), ld);
                quantMatmul(pool, qa, m, x.data(), 256, gate.data(), f.a);
                quantMatmul(pool, up, m, x.data(), 256, upOut.data(), f.a);
                for (std::size_t v = 0; v < m; ++v)
                    for (std::size_t r = 0; r < f.a; ++r) {
                        const double g = gate[v * f.a + r];
                        const double want = g / (1 + std::exp(-g)) * upOut[v * f.a + r];
                        ASSERT_NEAR(fused[v * ld + r], want, 1e-5 * (1 + std::fabs(want))) << v << ", " << r;
                    }
            }
        });
    }
    ComputePool pool(2);
    PackedMatrix a(40, 256, DType::BF16);
    a.randomise(1);
    const QuantizedMatrix qa = a.view();
    // A matrix that does not fit the prepared input is refused.
    QuantizedInput other;
    const auto x = test::randomFloats(128, 1);
    other.prepare(pool, x.data(), 1, 128, 128, 64);
    std::vector<float> y(40);
    const QuantProduct wrong{&qa, y.data(), 40};
    EXPECT_THROW(quantProducts(pool, other, std::span(&wrong, 1)), EngineError);
}

// The integer form's bound holds beside an outlier a thousand times larger than its group's other
// values; the outlier costs precision in its own group only.
TEST(QuantizedMatrix, VectorPathStaysWithinItsBoundBesideOutliers) {
    if (!kernelPathSupported(KernelPath::Avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
    ComputePool pool(2);
    PackedMatrix packed(40, 256, DType::F16);
    const std::vector<float> dense = packed.randomise(5);
    const QuantizedMatrix q = packed.view();
    auto x = test::randomFloats(256, 6, -0.01f, 0.01f);
    x[3] = 10.0f;     // group 0
    x[130] = -7.5f;   // group 2
    std::vector<float> y(40);
    ScopedKernelPath avx2(KernelPath::Avx2);
    quantMatvec(pool, q, x.data(), y.data());
    std::vector<double> outlierBounds(40);
    for (std::size_t r = 0; r < 40; ++r) {
        outlierBounds[r] = int8Bound(q, r, x.data());
        EXPECT_NEAR(y[r], exactProduct(dense, r, 256, x.data()), outlierBounds[r]) << "row " << r;
    }
    // Without the outliers' groups the product is as fine as the small values allow.
    std::fill(x.begin(), x.begin() + 64, 0.0f);
    std::fill(x.begin() + 128, x.begin() + 192, 0.0f);
    quantMatvec(pool, q, x.data(), y.data());
    for (std::size_t r = 0; r < 40; ++r) {
        const double bound = int8Bound(q, r, x.data());
        EXPECT_LT(bound, outlierBounds[r] / 100);
        EXPECT_NEAR(y[r], exactProduct(dense, r, 256, x.data()), bound) << "row " << r;
    }
}

// Rows of x that are all zero, tiny, or hold a non-finite value: exact zeros, no division by
// zero in the vector path's split of x, and infinities that reach the output.
// Every path prepares the input as the scalar reference does: the same codes and steps, bit for
// bit (a wrong lane, column order, group or rounding shows at once), sums up to their fp32 order,
// and the same vectors marked not finite. Widths of whole 128-column blocks and of a last short
// block (96, 160, 288), groups of 32 to 128 (across 128-column blocks for 96); among the vectors
// one with a group of zeros and a group whose step underflows, one holding inf and one NaN.
TEST(QuantizedMatrix, PreparedInputIsTheScalarReferencesOnEveryPath) {
    struct Width {
        std::size_t cols, group;
    };
    const Width widths[] = {{32, 32}, {96, 32}, {160, 32}, {288, 96}, {320, 64}, {1408, 128}, {2560, 128}};
    ComputePool pool(2);
    for (const Width& w : widths) {
        SCOPED_TRACE(std::to_string(w.cols) + " columns, groups of " + std::to_string(w.group));
        constexpr std::size_t m = 5;
        auto x = test::randomFloats(m * w.cols, w.cols, -6.0f, 6.0f);
        std::fill(x.begin() + w.cols, x.begin() + w.cols + w.group, 0.0f);
        if (w.cols > w.group) {
            std::fill(x.begin() + w.cols + w.group, x.begin() + w.cols + 2 * w.group, 1e-42f);  // subnormal
        }
        x[2 * w.cols + w.cols - 1] = std::numeric_limits<float>::infinity();
        x[3 * w.cols + 5] = std::numeric_limits<float>::quiet_NaN();
        QuantizedInput want;
        {
            ScopedKernelPath scalar(KernelPath::Scalar);
            want.prepare(pool, x.data(), m, w.cols, w.cols, w.group);
        }
        ASSERT_TRUE(want.finite(0) && want.finite(1) && !want.finite(2) && !want.finite(3) && want.finite(4));
        test::onEveryKernelBody([&](KernelPath, bool) {
            QuantizedInput got;
            got.prepare(pool, x.data(), m, w.cols, w.cols, w.group);
            for (std::size_t v = 0; v < m; ++v) {
                SCOPED_TRACE("vector " + std::to_string(v));
                ASSERT_EQ(got.finite(v), want.finite(v));
                if (!want.finite(v)) continue;
                for (std::size_t slot = 0; slot < want.paddedCols(); ++slot)
                    ASSERT_EQ(got.codes(v)[slot], want.codes(v)[slot]) << "slot " << slot;
                for (std::size_t g = 0; g < want.paddedGroups(); ++g) {
                    ASSERT_EQ(got.steps(v)[g], want.steps(v)[g]) << "group " << g;
                    ASSERT_NEAR(got.sums(v)[g], want.sums(v)[g], 1e-5f * float(w.group)) << "group " << g;
                }
            }
        });
    }
}

TEST(QuantizedMatrix, ZeroTinyAndNonFiniteVectors) {
    ComputePool pool(2);
    PackedMatrix packed(5, 128, DType::BF16);
    const std::vector<float> dense = packed.randomise(3);
    const QuantizedMatrix q = packed.view();
    test::onEveryKernelBody([&](KernelPath, bool) {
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

// In a block of vectors, the ones holding inf or NaN take the fp32 reference (what the scalar path
// gives, bit for bit) and the others the integer path, untouched by their neighbours: among a few
// vectors (one at a time) and among a prefill's many (blocks of them).
TEST(QuantizedMatrix, NonFiniteVectorsAmongFiniteOnesTakeTheExactPath) {
    ComputePool pool(2);
    PackedMatrix packed(19, 192, DType::BF16);
    const std::vector<float> dense = packed.randomise(8);
    const QuantizedMatrix q = packed.view();
    const std::size_t rows = 19;
    for (std::size_t m : {std::size_t(4), std::size_t(13)}) {
        SCOPED_TRACE("m=" + std::to_string(m));
        auto x = test::randomFloats(m * 192, 9);
        x[1 * 192 + 5] = std::numeric_limits<float>::quiet_NaN();
        x[3 * 192 + 100] = -std::numeric_limits<float>::infinity();
        std::vector<float> reference(m * rows), y(m * rows);
        {
            ScopedKernelPath scalar(KernelPath::Scalar);
            quantMatmul(pool, q, m, x.data(), 192, reference.data(), rows);
        }
        test::onEveryKernelBody([&](KernelPath, bool) {
            quantMatmul(pool, q, m, x.data(), 192, y.data(), rows);
            for (std::size_t r = 0; r < rows; ++r) {
                EXPECT_TRUE(std::isnan(y[rows + r])) << r;
                EXPECT_FALSE(std::isfinite(y[3 * rows + r])) << r;
                EXPECT_EQ(std::isnan(y[3 * rows + r]), std::isnan(reference[3 * rows + r])) << r;
                if (!std::isnan(reference[3 * rows + r])) {
                    EXPECT_EQ(y[3 * rows + r], reference[3 * rows + r]) << r;
                }
                for (std::size_t v = 0; v < m; ++v) {
                    if (v == 1 || v == 3) continue;
                    EXPECT_NEAR(y[v * rows + r], exactProduct(dense, r, 192, x.data() + v * 192),
                                int8Bound(q, r, x.data() + v * 192))
                        << "vector " << v << ", row " << r;
                }
            }
        });
    }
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
