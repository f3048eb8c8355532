// QuantizedMatrix: a matrix in the MLX affine 4-bit layout, and its products.
//
// Row layout (as the file stores it; row-major, [rows, cols]): `weight` U32 [rows, cols/8] holds
// 8 codes per word, element c in word c/8 at bits 4·(c%8), least significant first; `scales` and
// `biases` [rows, cols/groupSize] in BF16 or F16 (both the same type). Element w[r, c] =
// scale[r, c/g] · q + bias[r, c/g]. The views may point anywhere in a mapped file (unaligned);
// the constructor checks every shape.
//
// Block layout (packBlocks, for groups of a multiple of 64 columns): what a decoding product
// reads of 4 rows at a time in one ascending stream, so each core's range of rows is a single
// run of memory for its prefetchers instead of a stream of codes and two of factors. Block b
// holds rows 4b … 4b + 3 (a last block's missing rows are zeros), run after run of up to 16
// groups: first each row's scales then its biases of the run's n groups (4n bytes a row, the
// four rows' 16n bytes padded to a multiple of 64), then the run's codes 128 columns at a time,
// the four rows' 64 bytes each in turn (a row's bytes as the row layout has them, zeros past its
// end). Runs, blocks and the matrix start on 64-byte boundaries.
//
//   dequantizeRow(w, r, out)            out[cols] = row r (the embedding lookup)
//   quantMatvec(pool, w, x, y)          y[rows] = W · x               (decoding one token)
//   quantMatmul(pool, w, m, x, ldx, y, ldy)   Y[m, rows] = X[m, cols] · Wᵀ   (prefill)
//   quantProducts(pool, input, {{&q, yq, ldq}, {&k, ...}})   several matrices over one prepared
//                                       input (QuantizedInput) in one pass over the pool
//   quantGateUp(pool, input, gate, up, y, ldy)   y = silu(gate · x) · (up · x), one pass
// The products take the current KernelPath and give the same values in either layout. On the
// vector paths they run int8 × int4 integer
// dot products (Int4Kernels) over the input's int8 form: each element of x counts with an error
// of at most max|x| / 254 of its group (QuantizedInput), so a product's error is at most
// Σ_g |scale_g| · Σ_c∈g q_c · max|x_g| / 254 — dominated, on a real model, by the 4-bit weights
// themselves. Vectors holding inf or NaN, and group sizes that are not a multiple of 32, take the
// fp32 reference. From 8 vectors on (prefill), a blocked integer body unpacks 32 rows once and
// runs them against blocks of vectors: AVX-512 VNNI's 8 at a time where groups are a multiple of
// 64, AVX2's (Int4PanelAvx2, with AVX-VNNI or without) 4 at a time elsewhere; vectors of a group
// size without an integer form take the GEMM over panels of W dequantised to fp32, as the scalar
// path does (quantMatmulRoute() names the route). The scalar path is the fp32 reference
// throughout.
#pragma once

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/QuantizedInput.hpp"
#include "engines/compute/TensorView.hpp"

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lark::engines {

class QuantizedMatrix {
public:
    static constexpr std::size_t kBits = 4;
    static constexpr std::size_t kBlockRows = 4;
    static constexpr std::size_t kRunGroups = 16;  // groups per run of the block layout
    enum class Layout { Rows, Blocks };

    // A matrix in the row layout over the three tensors.
    QuantizedMatrix(const TensorView& weight, const TensorView& scales, const TensorView& biases,
                    std::size_t groupSize = 64);

    Layout layout() const { return layout_; }
    // Whether this matrix has a block form (groups of a multiple of 64 columns).
    bool blockable() const { return groupSize_ % 64 == 0; }
    std::size_t blockCount() const { return (rows_ + kBlockRows - 1) / kBlockRows; }
    // Bytes of one block, and of the whole matrix, in the block layout.
    std::size_t blockBytes() const;
    std::size_t packedBytes() const { return blockCount() * blockBytes(); }
    // Writes blocks [first, last) of this matrix (any layout; blockable()) in the block layout at
    // out, which stands for the packed matrix's first byte (64-byte aligned, packedBytes() long):
    // the blocks go to their own places in it, so threads may write disjoint ranges at once.
    void packBlocks(std::size_t first, std::size_t last, std::byte* out) const;
    // This matrix over out, once every block is written there.
    QuantizedMatrix inBlocks(const std::byte* out) const;
    // Rows [r0, r0 + n) as a matrix of their own in this one's layout and bytes (r0 a multiple of
    // kBlockRows in the block layout).
    QuantizedMatrix rowRange(std::size_t r0, std::size_t n) const;
    // Rows [r0, r0 + n) as a matrix in the row layout: a view of this one's bytes in the row
    // layout, a copy gathered into `scratch` in the block layout.
    QuantizedMatrix rowsOf(std::size_t r0, std::size_t n, std::vector<std::byte>& scratch) const;

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t groupSize() const { return groupSize_; }
    std::size_t groups() const { return cols_ / groupSize_; }
    DType scaleType() const { return scaleType_; }

    // The row layout's bytes of row r: cols / 2 bytes of codes, 2 bytes a group of scales and of
    // biases (layout() == Rows only).
    const std::byte* codes(std::size_t r) const { return weight_ + r * weightStride_; }
    const std::byte* scales(std::size_t r) const { return scales_ + r * scaleStride_; }
    const std::byte* biases(std::size_t r) const { return biases_ + r * biasStride_; }
    // The block layout's block b (layout() == Blocks only) and where its run k starts in it.
    const std::byte* block(std::size_t b) const { return weight_ + b * weightStride_; }
    std::size_t runOffset(std::size_t k) const { return k * fullRunBytes(); }
    // Groups of run k, and the bytes of its factors (the codes follow them).
    std::size_t runGroups(std::size_t k) const { return std::min(kRunGroups, groups() - k * kRunGroups); }
    static std::size_t runFactorBytes(std::size_t n) { return (16 * n + 63) / 64 * 64; }
    // Any layout:
    float scale(std::size_t r, std::size_t group) const;
    float bias(std::size_t r, std::size_t group) const;
    // The 4-bit code of element (r, c).
    unsigned code(std::size_t r, std::size_t c) const;
    // Bytes one product reads: codes, scales and biases; of one row.
    std::size_t byteSize() const;
    std::size_t rowBytes() const { return cols_ / 2 + 2 * 2 * groups(); }

private:
    QuantizedMatrix() = default;
    void requireBlockable() const;
    std::size_t runBytes(std::size_t n) const { return runFactorBytes(n) + (n * groupSize_ + 127) / 128 * 256; }
    std::size_t fullRunBytes() const { return runBytes(kRunGroups); }
    // Where the block layout keeps row r's scale of group g (its bias 2·runGroups further) and
    // its code byte c / 2.
    const std::byte* blockFactor(std::size_t r, std::size_t g) const;
    const std::byte* blockCodeByte(std::size_t r, std::size_t c) const;

    // Row layout: the three tensors and their bytes per row; block layout: weight_ is the first
    // block and weightStride_ the bytes per block.
    const std::byte* weight_ = nullptr;
    const std::byte* scales_ = nullptr;
    const std::byte* biases_ = nullptr;
    std::size_t weightStride_ = 0, scaleStride_ = 0, biasStride_ = 0;
    std::size_t rows_ = 0, cols_ = 0, groupSize_ = 0;
    DType scaleType_ = DType::BF16;
    Layout layout_ = Layout::Rows;
};

void dequantizeRow(const QuantizedMatrix& w, std::size_t row, float* out);

// One product of a fused pass: y[v · ldy + r] = W · x_v for every vector v of the input.
struct QuantProduct {
    const QuantizedMatrix* w;
    float* y;
    std::size_t ldy;
};
// Throws EngineError when a matrix's columns or group size differ from the input's.
void quantProducts(ComputePool& pool, const QuantizedInput& x, std::span<const QuantProduct> products);
void quantGateUp(ComputePool& pool, const QuantizedInput& x, const QuantizedMatrix& gate, const QuantizedMatrix& up,
                 float* y, std::size_t ldy);

// The inner kernel the products take now for matrices of this group size, and what products of
// 8 vectors and more (prefill) run on: for logs and benchmarks.
std::string_view quantKernelName(std::size_t groupSize = 64);
std::string_view quantMatmulRoute(std::size_t groupSize = 64);
void quantMatvec(ComputePool& pool, const QuantizedMatrix& w, const float* x, float* y);
void quantMatmul(ComputePool& pool, const QuantizedMatrix& w, std::size_t m, const float* x, std::size_t ldx,
                 float* y, std::size_t ldy);

}  // namespace lark::engines
