// QuantizedMatrix: a matrix in the MLX affine 4-bit layout, and its products.
//
// Layout (row-major, [rows, cols]): `weight` U32 [rows, cols/8] holds 8 codes per word, element
// c in word c/8 at bits 4·(c%8), least significant first; `scales` and `biases` [rows,
// cols/groupSize] in BF16 or F16 (both the same type). Element w[r, c] = scale[r, c/g] · q + bias[r, c/g].
// The views may point anywhere in a mapped file (unaligned); the constructor checks every shape.
//
//   dequantizeRow(w, r, out)            out[cols] = row r (the embedding lookup)
//   quantMatvec(pool, w, x, y)          y[rows] = W · x               (decoding one token)
//   quantMatmul(pool, w, m, x, ldx, y, ldy)   Y[m, rows] = X[m, cols] · Wᵀ   (prefill)
//   quantProducts(pool, input, {{&q, yq, ldq}, {&k, ...}})   several matrices over one prepared
//                                       input (QuantizedInput) in one pass over the pool
//   quantGateUp(pool, input, gate, up, y, ldy)   y = silu(gate · x) · (up · x), one pass
// The products take the current KernelPath. On the vector paths they run int8 × int4 integer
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

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lark::engines {

class QuantizedMatrix {
public:
    static constexpr std::size_t kBits = 4;

    QuantizedMatrix(const TensorView& weight, const TensorView& scales, const TensorView& biases,
                    std::size_t groupSize = 64);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t groupSize() const { return groupSize_; }
    std::size_t groups() const { return cols_ / groupSize_; }
    DType scaleType() const { return scaleType_; }

    // Packed codes of row r: cols / 2 bytes.
    const std::byte* codes(std::size_t r) const { return weight_ + r * weightStride_; }
    const std::byte* scales(std::size_t r) const { return scales_ + r * scaleStride_; }
    const std::byte* biases(std::size_t r) const { return biases_ + r * biasStride_; }
    float scale(std::size_t r, std::size_t group) const;
    float bias(std::size_t r, std::size_t group) const;
    // The 4-bit code of element (r, c).
    unsigned code(std::size_t r, std::size_t c) const;
    // Bytes one product reads: codes, scales and biases.
    std::size_t byteSize() const;

private:
    const std::byte* weight_;
    const std::byte* scales_;
    const std::byte* biases_;
    std::size_t weightStride_, scaleStride_, biasStride_;  // bytes per row
    std::size_t rows_, cols_, groupSize_;
    DType scaleType_;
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
