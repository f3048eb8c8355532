#include "engines/compute/PreparedMatmul.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "KernelPaths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

namespace lark::engines {
namespace {

struct Shape {
    std::size_t m, n, k;
};

// Sizes beside the tile edges (128 rows, 640 columns, and the weights' 256-column panels), one
// row, one column; a single row cut into panels of columns; tiles short in both directions.
const Shape kShapes[] = {{1, 1, 1}, {1, 77, 33}, {129, 257, 65}, {300, 512, 40}, {128, 256, 128}, {300, 1300, 24}};

double geluOf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// The precisions this machine runs: fp32 always, bf16 where oneDNN has it.
std::vector<MatmulPrecision> precisions() {
    std::vector<MatmulPrecision> p{MatmulPrecision::F32};
    if (bf16MatmulAvailable()) p.push_back(MatmulPrecision::BF16);
    return p;
}

// Rounds like the bf16 path does: operands to bf16, products summed in fp32.
float operand(float v, MatmulPrecision p) { return p == MatmulPrecision::BF16 ? bf16ToFloat(floatToBf16(v)) : v; }

}  // namespace

// Every epilogue, with and without a bias, from F32/F16/BF16 weights with a row stride wider
// than k, into an output with a row stride wider than n.
TEST(PreparedMatmul, ProductsAndTheirEpiloguesMatchTheReference) {
    ComputePool pool(3);
    for (const MatmulPrecision precision : precisions()) {
        ScopedMatmulPrecision forced(precision);
        for (const Shape& s : kShapes)
            for (const DType type : {DType::F32, DType::F16, DType::BF16}) {
                const std::size_t lda = s.k + 3, ldw = s.k + 5, ldc = s.n + 2;
                const auto a = test::randomFloats(s.m * lda, 1);
                const auto wide = test::randomFloats(s.n * ldw, 2);
                const auto bias = test::randomFloats(s.n, 3);
                std::vector<std::byte> stored(s.n * ldw * 4);
                std::vector<float> w(s.n * s.k);  // the weights as stored, widened back
                for (std::size_t j = 0; j < s.n; ++j) {
                    fromFloat(wide.data() + j * ldw, stored.data() + j * ldw * dtypeSize(type), type, s.k);
                    toFloat(stored.data() + j * ldw * dtypeSize(type), type, w.data() + j * s.k, s.k);
                }
                const std::size_t shape[] = {s.n, s.k}, strides[] = {ldw, 1};
                const TensorView view(stored.data(), type, shape, strides);
                for (const bool withBias : {false, true}) {
                    const PreparedMatmul prepared(pool, view, withBias ? std::span<const float>(bias)
                                                                       : std::span<const float>());
                    EXPECT_EQ(prepared.precision(), precision);
                    for (const MatmulEpilogue e : {MatmulEpilogue{}, MatmulEpilogue{.gelu = true},
                                                   MatmulEpilogue{.accumulate = true}}) {
                        SCOPED_TRACE(::testing::Message()
                                     << matmulPrecisionName(precision) << " " << dtypeName(type) << " m=" << s.m
                                     << " n=" << s.n << " k=" << s.k << " bias " << withBias << " gelu " << e.gelu
                                     << " accumulate " << e.accumulate);
                        const auto before = test::randomFloats(s.m * ldc, 4);
                        std::vector<float> c = before;
                        prepared.apply(pool, s.m, a.data(), lda, c.data(), ldc, e);
                        const double tolerance = (precision == MatmulPrecision::BF16 ? 1e-2 : 1e-5) * double(s.k) + 1e-5;
                        for (std::size_t i = 0; i < s.m; ++i)
                            for (std::size_t j = 0; j < s.n; ++j) {
                                double sum = withBias ? bias[j] : 0.0;
                                for (std::size_t p = 0; p < s.k; ++p)
                                    sum += double(operand(a[i * lda + p], precision)) *
                                           double(operand(w[j * s.k + p], precision));
                                if (e.gelu) sum = geluOf(sum);
                                if (e.accumulate) sum += before[i * ldc + j];
                                ASSERT_NEAR(c[i * ldc + j], sum, tolerance) << "at (" << i << ", " << j << ")";
                            }
                        for (std::size_t i = 0; i < s.m; ++i)  // the gap between rows is left alone
                            for (std::size_t j = s.n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], before[i * ldc + j]);
                    }
                }
            }
    }
}

// A few hundred rows on many threads, the shapes of a live pass (where the tiles are chosen to even
// out the threads' rounds, some of them short in both directions): every output accumulated once,
// none left out.
TEST(PreparedMatmul, AFewRowsOnManyThreadsAccumulateEveryOutputOnce) {
    ComputePool pool(15);
    ScopedMatmulPrecision fp32(MatmulPrecision::F32);
    for (const Shape s : {Shape{320, 1280, 24}, Shape{192, 3840, 16}, Shape{576, 5120, 8}, Shape{200, 1300, 8}}) {
        SCOPED_TRACE(::testing::Message() << "m=" << s.m << " n=" << s.n << " k=" << s.k);
        const auto a = test::randomFloats(s.m * s.k, 21), w = test::randomFloats(s.n * s.k, 22);
        const auto before = test::randomFloats(s.m * s.n, 23);
        const PreparedMatmul prepared(pool, TensorView(w.data(), DType::F32, {s.n, s.k}));
        std::vector<float> c = before;
        prepared.apply(pool, s.m, a.data(), s.k, c.data(), s.n, {.accumulate = true});
        for (std::size_t i = 0; i < s.m; ++i)
            for (std::size_t j = 0; j < s.n; ++j) {
                double sum = before[i * s.n + j];
                for (std::size_t p = 0; p < s.k; ++p) sum += double(a[i * s.k + p]) * double(w[j * s.k + p]);
                ASSERT_NEAR(c[i * s.n + j], sum, 1e-4) << "at (" << i << ", " << j << ")";
            }
    }
}

// With bf16 weights, activations already in bf16 go in as they are, and an output can be bf16
// (the next product's input): the same product as from fp32 activations, the output rounded once.
TEST(PreparedMatmul, Bf16ActivationsGoInAndComeOutWithoutAPassOfTheirOwn) {
    ComputePool pool(3);
    const std::size_t m = 150, n = 300, k = 96;
    const auto a = test::randomFloats(m * k, 10);
    const auto w = test::randomFloats(n * k, 11);
    const auto bias = test::randomFloats(n, 12);
    std::vector<std::uint16_t> a16(m * k);
    fromFloat(a.data(), a16.data(), DType::BF16, a.size());
    {
        ScopedMatmulPrecision fp32(MatmulPrecision::F32);
        const PreparedMatmul prepared(pool, TensorView(w.data(), DType::F32, {n, k}));
        std::vector<float> c(m * n);
        EXPECT_THROW(prepared.apply(pool, m, a16.data(), k, c.data(), n), EngineError);
    }
    if (!bf16MatmulAvailable()) GTEST_SKIP() << "this CPU has no bf16 matmul";
    ScopedMatmulPrecision bf16(MatmulPrecision::BF16);
    const PreparedMatmul prepared(pool, TensorView(w.data(), DType::F32, {n, k}), bias);
    std::vector<float> fromFloats(m * n), fromBf16(m * n);
    std::vector<std::uint16_t> narrow(m * n);
    prepared.apply(pool, m, a.data(), k, fromFloats.data(), n, {.gelu = true});
    prepared.apply(pool, m, a16.data(), k, fromBf16.data(), n, {.gelu = true});
    prepared.apply(pool, m, a16.data(), k, narrow.data(), n, {.gelu = true});
    EXPECT_EQ(fromBf16, fromFloats);
    for (std::size_t i = 0; i < narrow.size(); ++i)  // rounded to bf16: 2^-8 relative at most
        ASSERT_NEAR(bf16ToFloat(narrow[i]), fromFloats[i], std::abs(fromFloats[i]) / 256 + 1e-6) << "at " << i;
    EXPECT_THROW(prepared.apply(pool, m, a16.data(), k, narrow.data(), n, {.accumulate = true}), EngineError);
}

// Stacked weights give the product of the matrix they stack, with their biases side by side.
TEST(PreparedMatmul, StackedWeightsActAsOneMatrix) {
    ComputePool pool(2);
    ScopedMatmulPrecision fp32(MatmulPrecision::F32);
    const std::size_t k = 48, m = 130;
    const auto top = test::randomFloats(200 * k, 5), bottom = test::randomFloats(100 * k, 6);
    auto whole = top;
    whole.insert(whole.end(), bottom.begin(), bottom.end());
    const auto bias = test::randomFloats(300, 7);
    const TensorView parts[] = {TensorView(top.data(), DType::F32, {200, k}), TensorView(bottom.data(), DType::F32, {100, k})};
    const PreparedMatmul stacked(pool, parts, bias);
    const PreparedMatmul single(pool, TensorView(whole.data(), DType::F32, {300, k}), bias);
    ASSERT_EQ(stacked.rows(), 300u);
    const auto a = test::randomFloats(m * k, 8);
    std::vector<float> c1(m * 300), c2(m * 300);
    stacked.apply(pool, m, a.data(), k, c1.data(), 300);
    single.apply(pool, m, a.data(), k, c2.data(), 300);
    EXPECT_EQ(c1, c2);
}

// With a reader, the weights' bytes come from it alone: the views point at zeros standing in for an
// unread mapping, the reader serves the real bytes by their offset in it (one copy for a part's
// rows that lie back to back, a row at a time for a part whose rows are wider than k apart).
TEST(PreparedMatmul, WeightsReadThroughAReaderComeFromItAlone) {
    ComputePool pool(2);
    const std::size_t k = 40, m = 7, wide = 48;
    const auto top = test::randomFloats(300 * k, 9), bottom = test::randomFloats(100 * wide, 10);
    std::vector<std::uint16_t> file(300 * k);  // the "file": top in fp16, then bottom in fp32
    fromFloat(top.data(), file.data(), DType::F16, top.size());
    std::vector<std::byte> bytes(file.size() * 2 + bottom.size() * 4);
    std::memcpy(bytes.data(), file.data(), file.size() * 2);
    std::memcpy(bytes.data() + file.size() * 2, bottom.data(), bottom.size() * 4);
    const std::vector<std::byte> unread(bytes.size());  // zeros
    const std::size_t wideShape[] = {100, k}, wideStrides[] = {wide, 1};
    const auto view = [&](const std::vector<std::byte>& b) {
        return std::vector<TensorView>{TensorView(b.data(), DType::F16, {300, k}),
                                       TensorView(b.data() + file.size() * 2, DType::F32, wideShape, wideStrides)};
    };
    std::atomic<std::size_t> read = 0;
    const PreparedMatmul::WeightBytes reader = [&](const std::byte* at, std::size_t n, std::byte* out) {
        ASSERT_GE(at, unread.data());
        ASSERT_LE(at + n, unread.data() + unread.size());
        std::memcpy(out, bytes.data() + (at - unread.data()), n);
        read += n;
    };
    const auto bias = test::randomFloats(400, 11);
    const auto a = test::randomFloats(m * k, 12);
    for (const MatmulPrecision precision : precisions()) {
        SCOPED_TRACE(std::string(matmulPrecisionName(precision)));
        ScopedMatmulPrecision forced(precision);
        read = 0;
        const PreparedMatmul throughReader(pool, view(unread), bias, &reader);
        const PreparedMatmul direct(pool, view(bytes), bias);
        EXPECT_EQ(read, 300 * k * 2 + 100 * k * 4);  // every row once, none of the gaps between rows
        std::vector<float> c1(m * 400), c2(m * 400);
        throughReader.apply(pool, m, a.data(), k, c1.data(), 400);
        direct.apply(pool, m, a.data(), k, c2.data(), 400);
        EXPECT_EQ(c1, c2);
    }
}

// A product with a dense output runs one of oneDNN's optimised kernels in every precision, for a
// tile of rows and for a single row: its reference code ("ref:any") is tens of times slower.
TEST(PreparedMatmul, ProductsRunTheLibrarysOptimisedKernels) {
    ComputePool pool(2);
    for (const MatmulPrecision precision : precisions()) {
        ScopedMatmulPrecision forced(precision);
        // (1300 columns: tiles of some of them, writing rows 1300 apart)
        for (const auto& [n, k] : {std::pair<std::size_t, std::size_t>{402, 400}, {768, 256}, {300, 640}, {1300, 128}}) {
            const auto w = test::randomFloats(n * k, 9);
            const std::vector<float> bias(n, 0.5f);
            const PreparedMatmul prepared(pool, TensorView(w.data(), DType::F32, {n, k}), bias);
            for (const std::size_t rows : {1u, 37u, 128u, 192u})
                EXPECT_NE(prepared.implementation(rows).substr(0, 4), "ref:")
                    << matmulPrecisionName(precision) << " " << rows << " × " << k << " × " << n << ": "
                    << prepared.implementation(rows);
        }
    }
}

TEST(PreparedMatmul, RefusesWeightsItCannotRead) {
    ComputePool pool(1);
    std::vector<std::uint32_t> data(16);
    const std::vector<float> bias(3);
    EXPECT_THROW(PreparedMatmul(pool, TensorView(data.data(), DType::U32, {4, 4})), EngineError);
    EXPECT_THROW(PreparedMatmul(pool, TensorView(data.data(), DType::F32, {4, 4}), bias), EngineError);
    EXPECT_THROW(PreparedMatmul(pool, TensorView(data.data(), DType::F32, {0, 4})), EngineError);
    EXPECT_THROW(PreparedMatmul().apply(pool, 1, static_cast<const float*>(nullptr), 1, nullptr, 1), EngineError);
}

TEST(PreparedMatmul, Bf16IsRefusedWhereOneDnnHasNone) {
    if (bf16MatmulAvailable()) GTEST_SKIP() << "this CPU has oneDNN's bf16 matmul";
    EXPECT_THROW(setMatmulPrecision(MatmulPrecision::BF16), EngineError);
    EXPECT_EQ(matmulPrecision(), MatmulPrecision::F32);
}

}  // namespace lark::engines
