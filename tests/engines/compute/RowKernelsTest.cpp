/*
 * Checks the row kernels (layer and RMS norm, softmax, GELU, SiLU, rotary embedding) by working
 * each result out again with plain double-precision loops and comparing within a tolerance. Each
 * test hands its body to test::onEveryKernelPath, so one set of assertions serves whatever paths
 * that helper runs. Where a buffer comes from row(), its data starts at index 1, which is why
 * those loops run from 1 to n and the kernels receive data() + 1. The last test takes the one-row
 * layer norm as its reference for the pool forms, so it relies on the first test for the numbers
 * themselves.
 */
#include "engines/compute/RowKernels.hpp"
#include "engines/compute/Convert.hpp"

#include "KernelPaths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace lark::engines {
namespace {

// With 8 floats to an AVX2 vector and 16 to an AVX-512 one, 1 and 3 are all tail, 64 leaves none,
// 15 is 8 + 7, 17 is 16 + 1 and 1281 is 80 × 16 + 1.
const std::size_t kSizes[] = {1, 3, 8, 15, 17, 64, 100, 1281};

// Rows start one float past an aligned address and end short of a vector width, so the vector
// paths run both unaligned and through their tails.
std::vector<float> row(std::size_t n, std::uint32_t seed, float lo = -4.0f, float hi = 4.0f) {
    return test::randomFloats(n + 1, seed, lo, hi);
}

TEST(RowKernels, NormsMatchTheDoubleReference) {
    test::onEveryKernelPath([](KernelPath) {
        for (std::size_t n : kSizes) {
            SCOPED_TRACE("n=" + std::to_string(n));
            const auto x = row(n, 1, -3.0f, 5.0f);  // mean far from 0
            const auto gamma = row(n, 2);
            const auto beta = row(n, 3);
            double mean = 0, var = 0, squares = 0;
            for (std::size_t i = 1; i <= n; ++i) mean += x[i];
            mean /= double(n);
            for (std::size_t i = 1; i <= n; ++i) {
                var += (x[i] - mean) * (x[i] - mean);
                squares += double(x[i]) * x[i];
            }
            // Divided by n, not n − 1, so n = 1 gives variance 0 instead of 0/0; the epsilon then
            // keeps the root above zero and the expected value is just beta.
            var /= double(n);
            std::vector<float> y(n + 1);
            layerNorm(x.data() + 1, y.data() + 1, n, gamma.data() + 1, beta.data() + 1, 1e-5f);
            for (std::size_t i = 1; i <= n; ++i)
                ASSERT_NEAR(y[i], (x[i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i], 2e-5) << i;
            // This overwrites the layer norm's output, so from here y is the reference for the
            // in-place run below.
            rmsNorm(x.data() + 1, y.data() + 1, n, gamma.data() + 1, 1e-6f);
            for (std::size_t i = 1; i <= n; ++i)
                ASSERT_NEAR(y[i], x[i] / std::sqrt(squares / double(n) + 1e-6) * gamma[i], 2e-5) << i;
            auto inPlace = x;  // y may be x
            rmsNorm(inPlace.data() + 1, inPlace.data() + 1, n, gamma.data() + 1, 1e-6f);
            for (std::size_t i = 1; i <= n; ++i) ASSERT_FLOAT_EQ(inPlace[i], y[i]);
        }
    });
}

TEST(RowKernels, SoftmaxIsStableAndSumsToOne) {
    test::onEveryKernelPath([](KernelPath) {
        for (std::size_t n : kSizes) {
            SCOPED_TRACE("n=" + std::to_string(n));
            auto x = row(n, 4, -30.0f, 30.0f);
            x[1] = 1000.0f;  // would overflow without the max subtracted
            // With n = 1 the buffer ends at index 1, so x[2] would lie outside it.
            if (n > 2) x[2] = -1e4f;  // a masked position
            std::vector<double> want(n + 1);
            double sum = 0;
            // 1000 is the row's maximum, so x[1] contributes exp(0) = 1 and the sum can't be zero.
            for (std::size_t i = 1; i <= n; ++i) sum += want[i] = std::exp(double(x[i]) - 1000.0);
            softmax(x.data() + 1, n);
            for (std::size_t i = 1; i <= n; ++i) ASSERT_NEAR(x[i], want[i] / sum, 1e-6) << i;
        }
        // Minus infinity must come out as exactly 0, not merely small, and leave the finite entry
        // the whole weight; a NaN would fail both comparisons.
        std::vector<float> masked = {-INFINITY, 0.0f, -INFINITY};
        softmax(masked.data(), 3);
        EXPECT_EQ(masked[0], 0.0f);
        EXPECT_FLOAT_EQ(masked[1], 1.0f);
    });
}

TEST(RowKernels, ActivationsMatchTheirDefinitions) {
    test::onEveryKernelPath([](KernelPath) {
        for (std::size_t n : kSizes) {
            SCOPED_TRACE("n=" + std::to_string(n));
            const auto x = row(n, 5, -12.0f, 12.0f);
            const auto up = row(n, 6);
            // The activations overwrite their argument, so each gets its own copy and x stays
            // intact for the references.
            auto g = x, s = x, sm = x;
            gelu(g.data() + 1, n);
            silu(s.data() + 1, n);
            siluMultiply(sm.data() + 1, up.data() + 1, n);
            for (std::size_t i = 1; i <= n; ++i) {
                const double v = x[i];
                const double geluWant = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
                const double siluWant = v / (1.0 + std::exp(-v));
                // The absolute part covers results near 0, the relative part large ones: near 12
                // adjacent floats are already about 1e-6 apart.
                ASSERT_NEAR(g[i], geluWant, 1e-6 + 2e-6 * std::fabs(geluWant)) << v;
                ASSERT_NEAR(s[i], siluWant, 1e-6 + 2e-6 * std::fabs(siluWant)) << v;
                ASSERT_NEAR(sm[i], siluWant * up[i], 1e-6 + 2e-6 * std::fabs(siluWant)) << v;
            }
        }
        std::vector<float> sweep(20001);  // every region of the erf approximation
        // The steps run from −10 to −10 + 0.001 × 20000 = 10. The references below use these
        // rounded floats, saved in before, not the ideal decimal values.
        for (std::size_t i = 0; i < sweep.size(); ++i) sweep[i] = -10.0f + 0.001f * float(i);
        const auto before = sweep;
        gelu(sweep.data(), sweep.size());
        for (std::size_t i = 0; i < sweep.size(); ++i) {
            const double v = before[i];
            const double want = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            ASSERT_NEAR(sweep[i], want, 1e-6 + 2e-6 * std::fabs(want)) << v;
        }
        // exact GELU differs from the tanh approximation by about 1e-4 near x = ±2
        float two = 2.0f;
        // The tolerance is about a hundredth of that gap, so the tanh form would fail here.
        gelu(&two, 1);
        EXPECT_NEAR(two, 1.9544997, 1e-6);
        float big[] = {-100.0f, 100.0f};
        // At −100 the true value is about −4e-42, so the check accepts it or a flush to 0; at 100
        // the divisor rounds to 1 and the input must return unchanged.
        silu(big, 2);
        EXPECT_NEAR(big[0], 0.0f, 1e-30);
        EXPECT_EQ(big[1], 100.0f);
    });
}

TEST(RowKernels, RotaryEmbeddingRotatesHalves) {
    const std::size_t dim = 128;
    const float theta = 5e6f;
    for (std::size_t position : {std::size_t(0), std::size_t(1), std::size_t(4095), std::size_t(200000)}) {
        std::vector<float> cos(dim / 2), sin(dim / 2);
        ropeAngles(position, dim, theta, cos.data(), sin.data());
        for (std::size_t i = 0; i < dim / 2; ++i) {
            // At position 200000 and i = 1 the angle is about 157000, where adjacent floats are
            // 1/64 apart, so an angle rounded to float could not meet the 1e-6 tolerance.
            const double angle = double(position) * std::pow(5e6, -2.0 * double(i) / double(dim));
            ASSERT_NEAR(cos[i], std::cos(angle), 1e-6);
            ASSERT_NEAR(sin[i], std::sin(angle), 1e-6);
        }
        test::onEveryKernelPath([&](KernelPath) {
            // Shorter rows reuse the first d / 2 entries of the tables built for 128, which is
            // enough to check the rotation itself.
            for (std::size_t d : {std::size_t(2), std::size_t(6), std::size_t(40), dim}) {
                auto x = row(d, 7);
                const auto before = x;
                ropeRotateHalf(x.data() + 1, d, cos.data(), sin.data());
                for (std::size_t i = 0; i < d / 2; ++i) {
                    // Element i pairs with i + d / 2, not with its neighbour: for d = 6 the pairs
                    // are 0 and 3, 1 and 4, 2 and 5. Both outputs need the old a and b, hence the
                    // saved copy.
                    const double a = before[1 + i], b = before[1 + i + d / 2];
                    ASSERT_NEAR(x[1 + i], a * cos[i] - b * sin[i], 1e-6);
                    ASSERT_NEAR(x[1 + i + d / 2], b * cos[i] + a * sin[i], 1e-6);
                }
            }
        });
    }
}

}  // namespace
}  // namespace lark::engines

namespace lark::engines {

// The row-parallel forms on a pool give exactly the one-row kernels' results, rows of a stride
// wider than their length untouched in between; add() on every path and length.
TEST(RowKernels, RowParallelFormsEqualTheRowKernels) {
    ComputePool pool(3);
    test::onEveryKernelPath([&](KernelPath) {
        for (std::size_t n : kSizes) {
            SCOPED_TRACE("n=" + std::to_string(n));
            // 37 is prime, so the rows can't be shared out equally among several workers; each row
            // is followed by 5 floats of gap.
            const std::size_t rows = 37, ld = n + 5;
            const auto x = test::randomFloats(rows * ld, 11, -3.0f, 5.0f);
            const auto gamma = test::randomFloats(n, 12), beta = test::randomFloats(n, 13);
            // The equal fill lets the whole-buffer comparison cover the gaps too: a value the pool
            // form alone wrote there would differ from 7.
            std::vector<float> parallel(rows * ld, 7.0f), single(rows * ld, 7.0f);
            layerNormRows(pool, rows, x.data(), ld, parallel.data(), ld, n, gamma.data(), beta.data(), 1e-5f);
            for (std::size_t i = 0; i < rows; ++i)
                layerNorm(x.data() + i * ld, single.data() + i * ld, n, gamma.data(), beta.data(), 1e-5f);
            EXPECT_EQ(parallel, single);
            // the bf16 form: the same rows, each value rounded to bf16, the gaps untouched
            std::vector<std::uint16_t> narrow(rows * ld, 0x1234);
            layerNormRowsBf16(pool, rows, x.data(), ld, narrow.data(), ld, n, gamma.data(), beta.data(), 1e-5f);
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t j = 0; j < ld; ++j)
                    ASSERT_EQ(narrow[i * ld + j], j < n ? floatToBf16(single[i * ld + j]) : 0x1234) << i << ", " << j;

            auto sum = x;
            // The addend's gaps hold 7, so adding past column n would change sum there and fail
            // the check against x.
            addRows(pool, rows, sum.data(), ld, parallel.data(), ld, n);
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t j = 0; j < ld; ++j)
                    ASSERT_EQ(sum[i * ld + j], j < n ? x[i * ld + j] + parallel[i * ld + j] : x[i * ld + j]);
        }
    });
}

}  // namespace lark::engines
