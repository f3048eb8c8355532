#include "engines/compute/Gemm.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace lark::engines {
namespace {

constexpr std::size_t kPanelRows = 64;   // weight rows converted at a time
constexpr std::size_t kBlockRows = 192;  // rows of A per tile

// C[m, n] (ldc) = A[m, k] · P[n, k]ᵀ for one tile, P packed with row stride k.
void tileProduct(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                 const float* panel, float* c, std::size_t ldc, const GemmOptions& options,
                 std::size_t column0) {
    for (std::size_t i = 0; i < m; ++i) {
        const float* ai = a + i * lda;
        float* ci = c + i * ldc;
        for (std::size_t j = 0; j < n; ++j) {
            const float* pj = panel + j * k;
            float sum = 0.0f;
            for (std::size_t p = 0; p < k; ++p) sum += ai[p] * pj[p];
            if (options.bias) sum += options.bias[column0 + j];
            ci[j] = options.accumulate ? ci[j] + sum : sum;
        }
    }
}

std::vector<float>& panelBuffer() {
    thread_local std::vector<float> buffer;
    return buffer;
}

}  // namespace

void gemmPanels(ComputePool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a,
                std::size_t lda, const PanelFill& fill, float* c, std::size_t ldc,
                const GemmOptions& options) {
    if (m == 0 || n == 0) return;
    const std::size_t panels = (n + kPanelRows - 1) / kPanelRows;
    const std::size_t blocks = (m + kBlockRows - 1) / kBlockRows;
    // Tile t covers panel t / blocks and row block t % blocks: neighbouring tiles share a panel.
    pool.parallelFor(panels * blocks, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float>& buffer = panelBuffer();
        std::size_t filled = panels;  // the panel the buffer holds now
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t panel = t / blocks;
            const std::size_t block = t % blocks;
            const std::size_t row0 = panel * kPanelRows;
            const std::size_t rows = std::min(kPanelRows, n - row0);
            if (filled != panel) {
                buffer.resize(kPanelRows * k);
                fill(row0, rows, buffer.data());
                filled = panel;
            }
            const std::size_t i0 = block * kBlockRows;
            const std::size_t mi = std::min(kBlockRows, m - i0);
            tileProduct(mi, rows, k, a + i0 * lda, lda, buffer.data(), c + i0 * ldc + row0, ldc, options, row0);
        }
    });
}

void gemm(ComputePool& pool, std::size_t m, const float* a, std::size_t lda, const TensorView& weight,
          float* c, std::size_t ldc, const GemmOptions& options) {
    if (weight.rank() != 2 || weight.stride(1) != 1)
        throw EngineError("gemm: weight " + weight.describe() + " is not a matrix with unit inner stride");
    const DType type = weight.dtype();
    if (type != DType::F32 && type != DType::F16 && type != DType::BF16)
        throw EngineError("gemm: weight " + weight.describe() + " is not F32, F16 or BF16");
    const std::size_t n = weight.dim(0);
    const std::size_t k = weight.dim(1);
    const std::size_t rowBytes = weight.stride(0) * dtypeSize(type);
    const std::byte* base = weight.data();
    gemmPanels(pool, m, n, k, a, lda,
               [&](std::size_t row0, std::size_t rows, float* panel) {
                   for (std::size_t r = 0; r < rows; ++r)
                       toFloat(base + (row0 + r) * rowBytes, type, panel + r * k, k);
               },
               c, ldc, options);
}

void gemmF32(ComputePool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, Transpose transposeB, float* c, std::size_t ldc,
             const GemmOptions& options) {
    gemmPanels(pool, m, n, k, a, lda,
               [&](std::size_t row0, std::size_t rows, float* panel) {
                   for (std::size_t r = 0; r < rows; ++r) {
                       float* out = panel + r * k;
                       if (transposeB == Transpose::Yes) {
                           std::copy_n(b + (row0 + r) * ldb, k, out);
                       } else {
                           for (std::size_t p = 0; p < k; ++p) out[p] = b[p * ldb + row0 + r];
                       }
                   }
               },
               c, ldc, options);
}

}  // namespace lark::engines
