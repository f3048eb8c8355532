// PreparedMatmul: a weight matrix prepared once, at load, for oneDNN's matmul primitive.
//
//   PreparedMatmul w(pool, weight, bias);              // weight [n, k] F32/F16/BF16, bias n or empty
//   w.apply(pool, m, a, lda, c, ldc, {.gelu = true});  // C[m, n] = gelu(A · Wᵀ + bias)
//   w.apply(pool, m, a, lda, c, ldc, {.accumulate = true});  // C += A · Wᵀ + bias (a residual)
//
// The weight is widened and reordered once into the precision of the fastest matmul this CPU
// has and the memory format oneDNN's primitive asks for (format_tag::any): bf16 where oneDNN
// implements a bf16 matmul (AVX512_BF16), fp32 elsewhere. Where the primitive asks for a plain
// layout (its gemm path packs the weights itself), W keeps its own [n][k] orientation and is
// widened in place: one pass at load. matmulPrecision() asks oneDNN once and
// logs the choice; LARK_MATMUL_PRECISION=fp32 (or setMatmulPrecision) forces fp32. In the bf16
// path an fp32 A is narrowed to bf16 once per product (fp16 weights lose three mantissa bits in
// bf16); a caller that has its activations in bf16 already hands them over as they are.
// The bias and the epilogue (GELU, the accumulation) run inside the primitive as post-ops.
//
// Threads: a product runs as tiles claimed by the ComputePool's threads; every tile runs its
// primitive on the claiming thread alone (one OpenMP thread per pool thread), so the compute
// never runs two sets of threads on the same cores. With blocked weights a tile is whole rows
// (about 128, fewer where that spreads them evenly over the threads): oneDNN's blocked (brgemm)
// kernels write only a dense output, and an output row stride wider than n is accepted but runs
// their reference code. With W kept as [n][k] (the gemm path) a tile is about 128 rows by 640
// columns: whole-row tiles of a wide W run at about half the rate there.
#pragma once

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/HugePages.hpp"
#include "engines/compute/TensorView.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lark::engines {

enum class MatmulPrecision { F32, BF16 };

// The precision prepared weights take now: the fastest oneDNN offers, unless forced to fp32.
MatmulPrecision matmulPrecision();
// Forces fp32, or asks for bf16 (refused with an EngineError where oneDNN has no bf16 matmul).
// Process-wide; weights prepared before keep their precision.
void setMatmulPrecision(MatmulPrecision precision);
bool bf16MatmulAvailable();
std::string_view matmulPrecisionName(MatmulPrecision precision);

class ScopedMatmulPrecision {
public:
    explicit ScopedMatmulPrecision(MatmulPrecision p) : previous_(matmulPrecision()) { setMatmulPrecision(p); }
    ~ScopedMatmulPrecision() { setMatmulPrecision(previous_); }
    ScopedMatmulPrecision(const ScopedMatmulPrecision&) = delete;
    ScopedMatmulPrecision& operator=(const ScopedMatmulPrecision&) = delete;

private:
    MatmulPrecision previous_;
};

struct MatmulEpilogue {
    bool gelu = false;        // exact GELU after the bias
    bool accumulate = false;  // C += result instead of C = result
};

class PreparedMatmul {
public:
    PreparedMatmul();
    PreparedMatmul(ComputePool& pool, const TensorView& weight, std::span<const float> bias = {});
    // Several weights of the same width stacked along n (one product for a layer's Q, K and V).
    // With `read`: the weights' bytes are copied out through it (e.g. read from their file, its
    // mapping never touched) instead of read where the views point.
    using WeightBytes = std::function<void(const std::byte* at, std::size_t bytes, std::byte* out)>;
    PreparedMatmul(ComputePool& pool, std::span<const TensorView> stacked, std::span<const float> bias = {},
                   const WeightBytes* read = nullptr);
    ~PreparedMatmul();
    PreparedMatmul(PreparedMatmul&&) noexcept;
    PreparedMatmul& operator=(PreparedMatmul&&) noexcept;

    bool empty() const { return n_ == 0; }
    std::size_t rows() const { return n_; }     // n: output columns
    std::size_t columns() const { return k_; }  // k: input width
    MatmulPrecision precision() const { return precision_; }
    std::size_t bytes() const;                  // the prepared weights' size
    // oneDNN's name for the implementation a product of `rows` rows runs, in its first tile
    // ("ref:any" is its reference code, tens of times slower than its blocked kernels).
    std::string implementation(std::size_t rows) const;

    // C[m, n] (row stride ldc) = or += A[m, k] (row stride lda) · Wᵀ + bias, then the epilogue.
    void apply(ComputePool& pool, std::size_t m, const float* a, std::size_t lda, float* c, std::size_t ldc,
               MatmulEpilogue epilogue = {}) const;
    // With weights prepared in bf16 only (else an EngineError): A already in bf16, so no
    // narrowing pass, and C in fp32 or (without accumulation) in bf16, the next product's input.
    void apply(ComputePool& pool, std::size_t m, const std::uint16_t* a, std::size_t lda, float* c, std::size_t ldc,
               MatmulEpilogue epilogue = {}) const;
    void apply(ComputePool& pool, std::size_t m, const std::uint16_t* a, std::size_t lda, std::uint16_t* c,
               std::size_t ldc, MatmulEpilogue epilogue = {}) const;

private:
    struct Primitives;
    struct Tiling {
        std::size_t rows, columns;  // of a tile (the last ones of each direction may be shorter)
    };
    Tiling tiling(std::size_t m, std::size_t threads) const;
    dnnl::memory::desc panelFormat(std::size_t columns) const;
    void requireBf16(const char* what) const;
    void run(ComputePool& pool, std::size_t m, const void* a, std::size_t lda, void* c, std::size_t ldc, bool bf16Output,
             MatmulEpilogue epilogue) const;
    std::size_t n_ = 0, k_ = 0;
    MatmulPrecision precision_ = MatmulPrecision::F32;
    HugePageBuffer storage_;  // every panel's weights
    dnnl::memory::desc format_;
    bool columnPanels_ = false;  // W kept as [n][k]: a tile may take some of its columns
    dnnl::memory weights_;
    std::vector<float> bias_;  // n values, or empty
    dnnl::memory biasMemory_;
    std::unique_ptr<Primitives> primitives_;
};

}  // namespace lark::engines
