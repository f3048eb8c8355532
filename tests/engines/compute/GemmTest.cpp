#include "engines/compute/Gemm.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "KernelPaths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <cstring>

namespace lark::engines {
namespace {

struct Shape {
    std::size_t m, n, k;
};

// Awkward sizes: one row, one column, sizes beside the panel and block edges (64, 192), a row of
// two whole 128-value steps of the direct kernel and a tail of each of its shorter steps.
const Shape kShapes[] = {{1, 1, 1},       {1, 77, 33},    {7, 1, 65},  {3, 65, 129},
                         {193, 130, 67}, {200, 64, 8},   {2, 9, 300}};

// C = A · Wᵀ in double over the weights as the kernel sees them (already rounded to their type).
std::vector<double> reference(const Shape& s, const std::vector<float>& a, std::size_t lda,
                              const std::vector<float>& w, const float* bias) {
    std::vector<double> c(s.m * s.n);
    for (std::size_t i = 0; i < s.m; ++i)
        for (std::size_t j = 0; j < s.n; ++j) {
            double sum = bias ? bias[j] : 0.0;
            for (std::size_t p = 0; p < s.k; ++p) sum += double(a[i * lda + p]) * double(w[j * s.k + p]);
            c[i * s.n + j] = sum;
        }
    return c;
}

void expectNear(const std::vector<double>& want, const float* got, std::size_t m, std::size_t n, std::size_t ldc,
                std::size_t k) {
    const double tolerance = 1e-5 * double(k) + 1e-5;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            ASSERT_NEAR(got[i * ldc + j], want[i * n + j], tolerance) << "at (" << i << ", " << j << ")";
}

// Weights in every storage type, at aligned and unaligned addresses, with a row stride wider than k.
TEST(Gemm, WeightsInEveryTypeMatchTheReference) {
    ComputePool pool(3);
    test::onEveryKernelPath([&](KernelPath) {
        for (const Shape& s : kShapes) {
            for (auto [type, misalign] : {std::pair{DType::F32, 0}, std::pair{DType::F32, 1}, std::pair{DType::F16, 1},
                                          std::pair{DType::BF16, 3}}) {
                SCOPED_TRACE(std::string(dtypeName(type)) + " at +" + std::to_string(misalign) + " m=" +
                             std::to_string(s.m) + " n=" + std::to_string(s.n) + " k=" + std::to_string(s.k));
                const std::size_t lda = s.k + 3;
                const std::size_t ldw = s.k + 5;
                const std::size_t ldc = s.n + 2;
                const auto a = test::randomFloats(s.m * lda, 1);
                auto w = test::randomFloats(s.n * s.k, 2);
                const auto bias = test::randomFloats(s.n, 3);
                const std::size_t size = dtypeSize(type);
                test::OffsetBuffer stored(s.n * ldw * size, std::size_t(misalign));
                for (std::size_t j = 0; j < s.n; ++j) {
                    fromFloat(&w[j * s.k], stored.data() + j * ldw * size, type, s.k);
                    toFloat(stored.data() + j * ldw * size, type, &w[j * s.k], s.k);  // what the kernel sees
                }
                const std::size_t shape[] = {s.n, s.k};
                const std::size_t strides[] = {ldw, 1};
                const TensorView view(stored.data(), type, shape, strides);

                std::vector<float> c(s.m * ldc, 0.5f);
                gemm(pool, s.m, a.data(), lda, view, c.data(), ldc);
                expectNear(reference(s, a, lda, w, nullptr), c.data(), s.m, s.n, ldc, s.k);

                gemm(pool, s.m, a.data(), lda, view, c.data(), ldc, {.bias = bias.data()});
                expectNear(reference(s, a, lda, w, bias.data()), c.data(), s.m, s.n, ldc, s.k);

                gemm(pool, s.m, a.data(), lda, view, c.data(), ldc, {.accumulate = true});  // bias + 2·product
                auto twice = reference(s, a, lda, w, nullptr);
                const auto once = reference(s, a, lda, w, bias.data());
                for (std::size_t i = 0; i < twice.size(); ++i) twice[i] += once[i];
                expectNear(twice, c.data(), s.m, s.n, ldc, s.k);
                for (std::size_t i = 0; i < s.m; ++i)  // the padding between rows of C is untouched
                    for (std::size_t j = s.n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], 0.5f);
            }
        }
    });
}

TEST(Gemm, ActivationProductsInBothLayouts) {
    ComputePool pool(2);
    for (const Shape& s : kShapes) {
        const auto a = test::randomFloats(s.m * s.k, 4);
        const auto bt = test::randomFloats(s.n * s.k, 5);  // [n, k]
        std::vector<float> b(s.k * s.n);                   // the same values as [k, n]
        for (std::size_t j = 0; j < s.n; ++j)
            for (std::size_t p = 0; p < s.k; ++p) b[p * s.n + j] = bt[j * s.k + p];
        const auto want = reference(s, a, s.k, bt, nullptr);
        std::vector<float> c(s.m * s.n);
        gemmF32(pool, s.m, s.n, s.k, a.data(), s.k, bt.data(), s.k, Transpose::Yes, c.data(), s.n);
        expectNear(want, c.data(), s.m, s.n, s.n, s.k);
        std::fill(c.begin(), c.end(), 0.0f);
        gemmF32(pool, s.m, s.n, s.k, a.data(), s.k, b.data(), s.n, Transpose::No, c.data(), s.n);
        expectNear(want, c.data(), s.m, s.n, s.n, s.k);
    }
}

// Several products of two rows in one pool call: row counts that put a product's edge inside a
// run of rows (rows of 2 KB and more: runs of 16 rows and more), an empty product between them,
// each product with its own bias, output stride and accumulation, in F16 and F32 storage. In one
// storage type a run's parts are read side by side, so rows read together may lie in different
// products.
TEST(Gemm, RowProductsInOneCallMatchEachAlone) {
    ComputePool pool(3);
    const DType mixed[] = {DType::F16, DType::F32, DType::F16, DType::F32, DType::F16};
    const DType halves[] = {DType::F16, DType::F16, DType::F16, DType::F16, DType::F16};
    for (const DType* types : {mixed, halves})
    test::onEveryKernelPath([&](KernelPath) {
        const std::size_t k = 1003;  // whole and partial steps of every dot kernel
        const std::size_t rows[] = {13, 0, 70, 1, 129};
        const std::size_t m = 2, lda = k + 3;
        const auto a = test::randomFloats(m * lda, 10);
        std::vector<std::vector<std::byte>> stored(std::size(rows));
        std::vector<std::vector<float>> w(std::size(rows)), bias(std::size(rows)), c(std::size(rows));
        std::vector<TensorView> views;
        std::vector<RowProduct> products;
        for (std::size_t p = 0; p < std::size(rows); ++p) {
            w[p] = test::randomFloats(rows[p] * k, std::uint32_t(20 + p));
            stored[p].resize(rows[p] * k * dtypeSize(types[p]));
            fromFloat(w[p].data(), stored[p].data(), types[p], w[p].size());
            toFloat(stored[p].data(), types[p], w[p].data(), w[p].size());  // what the kernel sees
            views.emplace_back(stored[p].data(), types[p], std::initializer_list<std::size_t>{rows[p], k});
            bias[p] = test::randomFloats(rows[p], std::uint32_t(30 + p));
            c[p].assign(m * (rows[p] + 1), 0.25f);  // one value of padding after each row
        }
        for (std::size_t p = 0; p < std::size(rows); ++p)
            products.push_back({.weight = &views[p], .c = c[p].data(), .ldc = rows[p] + 1,
                                .options = {.bias = p % 2 ? bias[p].data() : nullptr, .accumulate = p == 2}});
        gemmRows(pool, m, a.data(), lda, products);
        for (std::size_t p = 0; p < std::size(rows); ++p) {
            SCOPED_TRACE("product " + std::to_string(p));
            auto want = reference({m, rows[p], k}, a, lda, w[p], p % 2 ? bias[p].data() : nullptr);
            if (p == 2)
                for (double& x : want) x += 0.25;
            expectNear(want, c[p].data(), m, rows[p], rows[p] + 1, k);
            for (std::size_t i = 0; i < m; ++i) ASSERT_EQ(c[p][i * (rows[p] + 1) + rows[p]], 0.25f);
        }

        // a product written down a column of a transposed matrix: its values columnStride apart,
        // the ones between untouched
        std::vector<float> column(rows[2] * 3, 0.25f), gathered(rows[2]);
        const RowProduct down[] = {{.weight = &views[2], .c = column.data() + 1, .ldc = 0, .columnStride = 3}};
        gemmRows(pool, 1, a.data(), lda, down);
        for (std::size_t j = 0; j < rows[2]; ++j) {
            gathered[j] = column[3 * j + 1];
            ASSERT_EQ(column[3 * j], 0.25f);
            ASSERT_EQ(column[3 * j + 2], 0.25f);
        }
        expectNear(reference({1, rows[2], k}, a, lda, w[2], nullptr), gathered.data(), 1, rows[2], rows[2], k);

        std::vector<float> other(4 * (k + 1));
        const TensorView wider(other.data(), DType::F32, {4, k + 1});
        const RowProduct mismatched[] = {products[0], {.weight = &wider, .c = c[0].data(), .ldc = 1}};
        EXPECT_THROW(gemmRows(pool, m, a.data(), lda, mismatched), EngineError);
    });
}

std::size_t threadsOfThisProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The pool's threads split the work; the GEMM library must not start threads of its own on top
// (OpenMP would start one per core for a product this size).
TEST(Gemm, TheLibraryStartsNoThreadsOfItsOwn) {
    ComputePool pool(3);
    const std::size_t before = threadsOfThisProcess();
    const Shape s{512, 256, 384};
    const auto a = test::randomFloats(s.m * s.k, 8);
    const auto w = test::randomFloats(s.n * s.k, 9);
    std::vector<float> c(s.m * s.n);
    std::thread caller([&] { gemm(pool, s.m, a.data(), s.k, TensorView(w.data(), DType::F32, {s.n, s.k}), c.data(), s.n); });
    caller.join();
    gemmF32(pool, s.m, s.n, s.k, a.data(), s.k, w.data(), s.k, Transpose::Yes, c.data(), s.n);
    EXPECT_EQ(threadsOfThisProcess(), before);
}

TEST(Gemm, RefusesWeightsThatAreNotFloatMatrices) {
    ComputePool pool(1);
    std::vector<std::uint32_t> data(16);
    float a[4] = {}, c[4] = {};
    EXPECT_THROW(gemm(pool, 1, a, 4, TensorView(data.data(), DType::U32, {4, 4}), c, 4), EngineError);
    EXPECT_THROW(gemm(pool, 1, a, 4, TensorView(data.data(), DType::F32, {16}), c, 4), EngineError);
}

}  // namespace
}  // namespace lark::engines
