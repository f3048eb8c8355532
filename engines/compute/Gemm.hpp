// Matrix products for the engines, in the layout model weights come in: [out, in] row-major.
//
//   gemm(pool, m, a, lda, weight, c, ldc, {bias})  C[m, n] = A[m, k] · Wᵀ (+ bias) (+ C)
//     A is fp32 activations; W is a 2-D TensorView [n, k] in F32, F16 or BF16 with unit inner
//     stride (it may be unaligned, e.g. inside a mapped file). 16-bit weights are converted to
//     fp32 one panel of rows at a time into a per-thread buffer — the model is never copied.
//   gemmF32(pool, m, n, k, a, lda, b, ldb, transposeB, c, ldc)  for activations × activations
//     (the language model's attention): B is [n, k] when transposeB == Transpose::Yes (C = A·Bᵀ), else [k, n].
//   gemmPanels(...)  the shared machinery: the caller fills fp32 panels of Wᵀ's rows itself
//     (the 4-bit matmul dequantises panels through it).
//
// Work is split into tiles of 128 rows of A × 64 rows of W that the ComputePool's threads claim;
// each tile runs oneDNN's sgemm on the claiming thread alone (the library never starts threads
// of its own). Products of fewer than 4 rows of A (a decoder step) read the stored weights
// directly with the current KernelPath instead; gemmRows runs several such products (a decoder
// step's q, k and v) in one pool call. Weights that many-row products use again and
// again (the speech encoder's) are better prepared once: PreparedMatmul.
#pragma once

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/TensorView.hpp"

#include <cstddef>
#include <functional>
#include <span>

namespace lark::engines {

struct GemmOptions {
    const float* bias = nullptr;  // n values added to every row of C
    bool accumulate = false;      // C += product instead of C = product
};

enum class Transpose { No, Yes };

void gemm(ComputePool& pool, std::size_t m, const float* a, std::size_t lda, const TensorView& weight,
          float* c, std::size_t ldc, const GemmOptions& options = {});

// One of several products of the same few rows of A, all run in one pool call by gemmRows:
// C[m, n] (ldc) = A · Wᵀ (+ bias) (+ C), W [n, k] as for gemm; C's columns columnStride floats
// apart (a row written as a column of a transposed matrix, e.g. a key into its cache).
struct RowProduct {
    const TensorView* weight = nullptr;
    float* c = nullptr;
    std::size_t ldc = 0;
    GemmOptions options;
    std::size_t columnStride = 1;
};
// Fewer than 4 rows of A (a decoder step) through weights that all take k = the first's dim(1).
void gemmRows(ComputePool& pool, std::size_t m, const float* a, std::size_t lda,
              std::span<const RowProduct> products);

void gemmF32(ComputePool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, Transpose transposeB, float* c, std::size_t ldc,
             const GemmOptions& options = {});

// fill(row0, rows, panel): write weight rows [row0, row0 + rows) as fp32 into panel, k floats a
// row. Called concurrently from several threads with distinct panels.
using PanelFill = std::function<void(std::size_t row0, std::size_t rows, float* panel)>;
void gemmPanels(ComputePool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a,
                std::size_t lda, const PanelFill& fill, float* c, std::size_t ldc,
                const GemmOptions& options = {});

}  // namespace lark::engines
