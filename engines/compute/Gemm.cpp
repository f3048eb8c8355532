#include "engines/compute/Gemm.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/Simd.hpp"

#include "engines/compute/OneDnn.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace lark::engines {
namespace {

// Tiles of 128 rows of A × 64 weight rows: measured best for oneDNN's single-threaded sgemm at
// the encoder's shapes, and small enough that 8 threads find work in a 1280-wide product.
constexpr std::size_t kPanelRows = 64;
constexpr std::size_t kBlockRows = 128;
// Below this many rows of A a product reads its weights once, straight from their storage.
constexpr std::size_t kDirectRows = 4;

// C[m, n] (ldc) (+)= A[m, k] · op(B) (+ bias), B [n, k] (transposed) or [k, n].
void tileProduct(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                 std::size_t ldb, Transpose transposeB, float* c, std::size_t ldc, const GemmOptions& options,
                 std::size_t column0) {
    onednn::useOneLibraryThread();
    const dnnl_status_t status =
        dnnl_sgemm('N', transposeB == Transpose::Yes ? 'T' : 'N', dnnl_dim_t(m), dnnl_dim_t(n), dnnl_dim_t(k), 1.0f,
                   a, dnnl_dim_t(lda), b, dnnl_dim_t(ldb), options.accumulate ? 1.0f : 0.0f, c, dnnl_dim_t(ldc));
    if (status != dnnl_success) throw EngineError("gemm: oneDNN sgemm failed with status " + std::to_string(int(status)));
    if (options.bias)
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] += options.bias[column0 + j];
}

// Runs tile(i0, rows, j0, columns) over 128 × 64 tiles of C, claimed by the pool's threads;
// tiles of one column panel are neighbours.
template <class Tile>
void forEachTile(ComputePool& pool, std::size_t m, std::size_t n, const Tile& tile) {
    const std::size_t panels = (n + kPanelRows - 1) / kPanelRows;
    const std::size_t blocks = (m + kBlockRows - 1) / kBlockRows;
    pool.parallelFor(panels * blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t j0 = (t / blocks) * kPanelRows;
            const std::size_t i0 = (t % blocks) * kBlockRows;
            tile(i0, std::min(kBlockRows, m - i0), j0, std::min(kPanelRows, n - j0));
        }
    });
}

// C = bias (or C += bias) where the product is empty.
void emptyProduct(std::size_t m, std::size_t n, float* c, std::size_t ldc, const GemmOptions& options) {
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const float b = options.bias ? options.bias[j] : 0.0f;
            c[i * ldc + j] = options.accumulate ? c[i * ldc + j] + b : b;
        }
}

std::vector<float>& panelBuffer() {
    thread_local std::vector<float> buffer;
    return buffer;
}

// ---- few rows of A: dot products straight over the stored weights -----------------------------

float dotScalar(const float* a, const std::byte* w, DType type, std::size_t k) {
    float sum = 0.0f;
    for (std::size_t p = 0; p < k; ++p) sum += a[p] * loadAsFloat(w + p * dtypeSize(type), type);
    return sum;
}

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// A row streams through the cache ahead of its product: the lines of 64 values `size` bytes
// each, a page on (the weights' rows lie one after another, so this reaches into the next row;
// the hardware prefetcher stops at a page's end). A prefetch never faults, past the weights' end
// either.
inline void prefetchAhead(const std::byte* at, std::size_t size) {
    for (std::size_t line = 0; line < size; ++line)
        _mm_prefetch(reinterpret_cast<const char*>(at) + 4096 + 64 * line, _MM_HINT_T0);
}

float dotAvx2(const float* a, const std::byte* w, DType type, std::size_t k) {
    const std::size_t size = dtypeSize(type);
    // Four independent sums: one chain would wait on each FMA's latency.
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::size_t p = 0;
    for (; p + 32 <= k; p += 32) {
        if (p % 64 == 0) prefetchAhead(w + p * size, size);
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + p), simd::load8(w + p * size, type), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + p + 8), simd::load8(w + (p + 8) * size, type), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + p + 16), simd::load8(w + (p + 16) * size, type), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + p + 24), simd::load8(w + (p + 24) * size, type), s3);
    }
    for (; p + 8 <= k; p += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + p), simd::load8(w + p * size, type), s0);
    return simd::horizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3))) +
           dotScalar(a + p, w + p * size, type, k - p);
}

// Rows that lie apart (sums[s] = a·rows[s] for the kStreams rows), read 32 values of each in
// turn: a core keeps more of memory on its way for several streams than for one (on 2 Zen 2
// threads a plain read reached 27–32 GB/s as one stream a thread, 35–39 as two and 40–45 as four
// taken 64 bytes to 1 KB at a time, none more taken 4 KB at a time; a software prefetch further
// ahead did not help one stream).
constexpr std::size_t kStreams = 4;
void dotRowsApartAvx2(const float* a, const std::byte* const* rows, DType type, std::size_t k, float* sums) {
    constexpr std::size_t chains = 8 / kStreams;
    const std::size_t size = dtypeSize(type);
    __m256 s[kStreams][chains];
    for (auto& row : s)
        for (__m256& x : row) x = _mm256_setzero_ps();
    std::size_t p = 0;
    for (; p + 32 <= k; p += 32) {
        if (p % 64 == 0)
            for (std::size_t r = 0; r < kStreams; ++r) prefetchAhead(rows[r] + p * size, size);
        for (std::size_t i = 0; i < 4; ++i) {
            const __m256 x = _mm256_loadu_ps(a + p + 8 * i);
            for (std::size_t r = 0; r < kStreams; ++r)
                s[r][i % chains] = _mm256_fmadd_ps(x, simd::load8(rows[r] + (p + 8 * i) * size, type), s[r][i % chains]);
        }
    }
    for (; p + 8 <= k; p += 8) {
        const __m256 x = _mm256_loadu_ps(a + p);
        for (std::size_t r = 0; r < kStreams; ++r) s[r][0] = _mm256_fmadd_ps(x, simd::load8(rows[r] + p * size, type), s[r][0]);
    }
    for (std::size_t r = 0; r < kStreams; ++r) {
        __m256 total = s[r][0];
        for (std::size_t c = 1; c < chains; ++c) total = _mm256_add_ps(total, s[r][c]);
        sums[r] = simd::horizontalSum(total) + dotScalar(a + p, rows[r] + p * size, type, k - p);
    }
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq")
// g++ 12 reports the AVX-512 intrinsics' own undefined pass-through operands as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Sixteen F16, BF16 or F32 values (the lanes of mask; the others 0), widened to fp32.
inline __m512 load16(const std::byte* p, DType type, __mmask16 mask = 0xffff) {
    if (type == DType::F32) return _mm512_maskz_loadu_ps(mask, p);
    const __m256i raw = _mm256_maskz_loadu_epi16(mask, p);
    if (type == DType::F16) return _mm512_cvtph_ps(raw);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

float dotAvx512(const float* a, const std::byte* w, DType type, std::size_t k) {
    const std::size_t size = dtypeSize(type);
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::size_t p = 0;
    if (type != DType::F32) {
        // 16-bit weights: eight sums, since a long row's four chains would wait on the FMA's
        // latency (a 5120-wide row read 15 % slower with four).
        __m512 s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (; p + 128 <= k; p += 128) {
            prefetchAhead(w + p * size, 2 * size);
            s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p), load16(w + p * size, type), s0);
            s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 16), load16(w + (p + 16) * size, type), s1);
            s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 32), load16(w + (p + 32) * size, type), s2);
            s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 48), load16(w + (p + 48) * size, type), s3);
            s4 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 64), load16(w + (p + 64) * size, type), s4);
            s5 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 80), load16(w + (p + 80) * size, type), s5);
            s6 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 96), load16(w + (p + 96) * size, type), s6);
            s7 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 112), load16(w + (p + 112) * size, type), s7);
        }
        s0 = _mm512_add_ps(s0, s4);
        s1 = _mm512_add_ps(s1, s5);
        s2 = _mm512_add_ps(s2, s6);
        s3 = _mm512_add_ps(s3, s7);
    }
    for (; p + 64 <= k; p += 64) {
        prefetchAhead(w + p * size, size);
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p), load16(w + p * size, type), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 16), load16(w + (p + 16) * size, type), s1);
        s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 32), load16(w + (p + 32) * size, type), s2);
        s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 48), load16(w + (p + 48) * size, type), s3);
    }
    for (; p + 16 <= k; p += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p), load16(w + p * size, type), s0);
    if (p < k) {
        const auto tail = static_cast<__mmask16>((1u << (k - p)) - 1);
        s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a + p), load16(w + p * size, type, tail), s1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

using DotKernel = float (*)(const float*, const std::byte*, DType, std::size_t);

DotKernel dotKernel() {
    switch (kernelPath()) {
        case KernelPath::Avx512: return dotAvx512;
        case KernelPath::Avx2: return dotAvx2;
        default: return dotScalar;
    }
}

using DotsApartKernel = void (*)(const float*, const std::byte* const*, DType, std::size_t, float*);

// The form over kStreams rows apart where it has a body of its own (AVX2); elsewhere none.
DotsApartKernel dotsApartKernel() { return kernelPath() == KernelPath::Avx2 ? dotRowsApartAvx2 : nullptr; }

// The runs [runs[i], runs[i + 1]) of a product's n rows of `rowBytes` bytes that the pool's
// threads claim one after another: a thread's share of the rows left each, up to 1.25 MB
// (a thread streams one long run of memory faster than many short ones: 64-row runs read the
// vocabulary's rows at 2 threads at two thirds of the machine's streaming rate, 512-row runs at
// about all of it), so the runs shorten towards the end, down to 32 KB (about a microsecond's
// read), and the threads end together. (Runs of half or a quarter of that read 3 to 10 % slower.)
std::vector<std::size_t> rowRuns(std::size_t n, std::size_t rowBytes, unsigned threads) {
    const std::size_t least = std::max<std::size_t>(1, (std::size_t(32) << 10) / std::max<std::size_t>(1, rowBytes));
    const std::size_t most = std::max(least, (std::size_t(1280) << 10) / std::max<std::size_t>(1, rowBytes));
    std::vector<std::size_t> runs{0};
    for (std::size_t row = 0; row < n;)
        runs.push_back(row += std::min(n - row, std::clamp<std::size_t>((n - row) / threads, least, most)));
    return runs;
}

// The products' weight rows, numbered one after another, split into the runs of rowRuns: one
// call for all of them, so a decoder step pays one hand-off for its q, k and v. Worker w takes
// run w − 1 first (its home run) rather than all of them claiming the first runs from one
// counter: the speech decoder's tokens at 8 Zen 5 threads took 5–6 % less time so, in rounds
// taken in turn with the runs all claimed (at 2 threads no change; the 4-bit products' shrinking
// ranges measured 1–2 % slower with home ranges and keep plain claiming).
void directProducts(ComputePool& pool, std::size_t m, const float* a, std::size_t lda,
                    std::span<const RowProduct> products) {
    std::size_t n = 0;
    for (const RowProduct& product : products) n += product.weight->dim(0);
    const DotKernel dot = dotKernel();
    const TensorView& front = *products.front().weight;
    const bool oneType = std::all_of(products.begin(), products.end(),
                                     [&](const RowProduct& p) { return p.weight->dtype() == front.dtype(); });
    const DotsApartKernel dotsApart = oneType ? dotsApartKernel() : nullptr;
    const std::size_t k = front.dim(1);
    const std::vector<std::size_t> runs = rowRuns(n, k * dtypeSize(front.dtype()), pool.threads());
    // Row r of the products numbered one after another: its product and its row there.
    const auto locate = [&](std::size_t r) {
        auto product = products.begin();
        while (r >= product->weight->dim(0)) r -= (product++)->weight->dim(0);
        return std::pair{&*product, r};
    };
    const auto rowOf = [](const RowProduct& p, std::size_t j) {
        return p.weight->data() + j * p.weight->stride(0) * dtypeSize(p.weight->dtype());
    };
    const auto put = [](const RowProduct& p, std::size_t i, std::size_t j, float sum) {
        if (p.options.bias) sum += p.options.bias[j];
        float& out = p.c[i * p.ldc + j * p.columnStride];
        out = p.options.accumulate ? out + sum : sum;
    };
    pool.parallelForHomes(runs.size() - 1, 1, [&](std::size_t run, std::size_t) {
        const std::size_t begin = runs[run], end = runs[run + 1];
        // With the body over rows apart the run's kStreams parts go side by side, row i of each
        // beside row i of the others: several streams of memory a thread, not one.
        const std::size_t part = dotsApart ? (end - begin) / kStreams : 0;
        for (std::size_t i = 0; i < part; ++i) {
            const RowProduct* product[kStreams];
            std::size_t row[kStreams];
            const std::byte* rows[kStreams];
            for (std::size_t s = 0; s < kStreams; ++s) {
                std::tie(product[s], row[s]) = locate(begin + s * part + i);
                rows[s] = rowOf(*product[s], row[s]);
            }
            for (std::size_t r = 0; r < m; ++r) {
                float sums[kStreams];
                dotsApart(a + r * lda, rows, front.dtype(), k, sums);
                for (std::size_t s = 0; s < kStreams; ++s) put(*product[s], r, row[s], sums[s]);
            }
        }
        for (std::size_t row = begin + kStreams * part; row < end; ++row) {
            const auto [p, j] = locate(row);
            for (std::size_t r = 0; r < m; ++r) put(*p, r, j, dot(a + r * lda, rowOf(*p, j), p->weight->dtype(), k));
        }
    });
}

void checkWeight(const TensorView& weight) {
    if (weight.rank() != 2 || weight.stride(1) != 1)
        throw EngineError("gemm: weight " + weight.describe() + " is not a matrix with unit inner stride");
    const DType type = weight.dtype();
    if (type != DType::F32 && type != DType::F16 && type != DType::BF16)
        throw EngineError("gemm: weight " + weight.describe() + " is not F32, F16 or BF16");
}

}  // namespace

void gemmPanels(ComputePool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a,
                std::size_t lda, const PanelFill& fill, float* c, std::size_t ldc,
                const GemmOptions& options) {
    if (m == 0 || n == 0) return;
    if (k == 0) return emptyProduct(m, n, c, ldc, options);
    forEachTile(pool, m, n, [&](std::size_t i0, std::size_t rows, std::size_t j0, std::size_t columns) {
        std::vector<float>& panel = panelBuffer();
        panel.resize(kPanelRows * k);
        fill(j0, columns, panel.data());
        tileProduct(rows, columns, k, a + i0 * lda, lda, panel.data(), k, Transpose::Yes, c + i0 * ldc + j0, ldc,
                    options, j0);
    });
}

void gemm(ComputePool& pool, std::size_t m, const float* a, std::size_t lda, const TensorView& weight,
          float* c, std::size_t ldc, const GemmOptions& options) {
    checkWeight(weight);
    const DType type = weight.dtype();
    if (m < kDirectRows) {
        const RowProduct product{.weight = &weight, .c = c, .ldc = ldc, .options = options};
        if (weight.dim(0) > 0) directProducts(pool, m, a, lda, {&product, 1});
        return;
    }
    const std::size_t k = weight.dim(1);
    const std::size_t rowBytes = weight.stride(0) * dtypeSize(type);
    const std::byte* base = weight.data();
    if (type == DType::F32 && reinterpret_cast<std::uintptr_t>(base) % alignof(float) == 0) {
        gemmF32(pool, m, weight.dim(0), k, a, lda, reinterpret_cast<const float*>(base), weight.stride(0),
                Transpose::Yes, c, ldc, options);
        return;
    }
    gemmPanels(pool, m, weight.dim(0), k, a, lda,
               [&](std::size_t row0, std::size_t rows, float* panel) {
                   for (std::size_t r = 0; r < rows; ++r)
                       toFloat(base + (row0 + r) * rowBytes, type, panel + r * k, k);
               },
               c, ldc, options);
}

void gemmRows(ComputePool& pool, std::size_t m, const float* a, std::size_t lda,
              std::span<const RowProduct> products) {
    if (m >= kDirectRows) throw EngineError("gemm: " + std::to_string(m) + " rows are too many for one pass");
    std::vector<RowProduct> present;
    for (const RowProduct& product : products) {
        checkWeight(*product.weight);
        if (product.weight->dim(1) != products.front().weight->dim(1))
            throw EngineError("gemm: weights " + products.front().weight->describe() + " and " +
                              product.weight->describe() + " do not take the same input");
        if (product.weight->dim(0) > 0) present.push_back(product);
    }
    if (!present.empty()) directProducts(pool, m, a, lda, present);
}

void gemmF32(ComputePool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, Transpose transposeB, float* c, std::size_t ldc,
             const GemmOptions& options) {
    if (m == 0 || n == 0) return;
    if (k == 0) return emptyProduct(m, n, c, ldc, options);
    forEachTile(pool, m, n, [&](std::size_t i0, std::size_t rows, std::size_t j0, std::size_t columns) {
        const float* b0 = transposeB == Transpose::Yes ? b + j0 * ldb : b + j0;
        tileProduct(rows, columns, k, a + i0 * lda, lda, b0, ldb, transposeB, c + i0 * ldc + j0, ldc, options, j0);
    });
}

}  // namespace lark::engines
