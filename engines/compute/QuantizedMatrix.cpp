#include "engines/compute/QuantizedMatrix.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/Simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace lark::engines {
namespace {

void requireMatrix(const TensorView& v, const char* role) {
    if (v.rank() != 2 || v.stride(1) != 1)
        throw EngineError(std::string("4-bit matrix: ") + role + " " + v.describe() +
                          " is not a matrix with unit inner stride");
}

constexpr std::size_t kRowsPerChunk = 16;
// From this many vectors on, a product dequantises panels once and runs them through the GEMM.
constexpr std::size_t kFewVectors = 8;

// ---- scalar reference -------------------------------------------------------------------------

float rowDotScalar(const QuantizedMatrix& w, std::size_t r, const float* x) {
    const std::byte* codes = w.codes(r);
    const std::size_t g = w.groupSize();
    float total = 0.0f;
    for (std::size_t group = 0; group < w.groups(); ++group) {
        float dot = 0.0f;
        float sum = 0.0f;
        for (std::size_t c = group * g; c < (group + 1) * g; c += 8) {
            const auto word = loadUnaligned<std::uint32_t>(codes + c / 2);
            for (std::size_t k = 0; k < 8; ++k) {
                dot += float((word >> (4 * k)) & 0xfu) * x[c + k];
                sum += x[c + k];
            }
        }
        total += w.scale(r, group) * dot + w.bias(r, group) * sum;
    }
    return total;
}


// ---- AVX2 ---------------------------------------------------------------------------------
//
// A 256-bit load takes 8 words = 64 columns; lane j holds word j, whose nibble k is column
// 8j + k. Masking nibble k in place gives q · 16^k, which converts to float exactly, so the
// vector is laid out once per product with x[8j + k] · 16^−k at lane j of slot k (slot 7 is
// shifted down instead: its top bit would read as a sign). Then each nibble costs an and, a
// convert and a multiply-add, and no shuffle.

constexpr std::size_t kBlock = 64;

struct PreparedVector {
    std::vector<float> slots;  // cols floats, in the lane order above
    std::vector<float> sums;   // Σx over each group, for the biases
};

PreparedVector prepare(const float* x, std::size_t cols, std::size_t group) {
    PreparedVector p;
    p.slots.resize(cols);
    p.sums.assign(cols / group, 0.0f);
    for (std::size_t block = 0; block < cols; block += kBlock)
        for (std::size_t j = 0; j < 8; ++j)
            for (std::size_t k = 0; k < 8; ++k) {
                const float v = x[block + 8 * j + k];
                p.slots[block + 8 * k + j] = k == 7 ? v : v * std::ldexp(1.0f, -4 * int(k));
            }
    for (std::size_t c = 0; c < cols; ++c) p.sums[c / group] += x[c];
    return p;
}

bool avx2Fits(const QuantizedMatrix& w) { return w.groupSize() % kBlock == 0; }

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// Scales and biases of groups [g0, g0 + count) of row r as fp32, count <= 8.
inline void loadGroups(const QuantizedMatrix& w, std::size_t r, std::size_t g0, std::size_t count, float* scales,
                       float* biases) {
    if (count == 8) {
        _mm256_storeu_ps(scales, simd::load8(w.scales(r) + 2 * g0, w.scaleType()));
        _mm256_storeu_ps(biases, simd::load8(w.biases(r) + 2 * g0, w.scaleType()));
        return;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        scales[i] = i < count ? w.scale(r, g0 + i) : 0.0f;
        biases[i] = i < count ? w.bias(r, g0 + i) : 0.0f;
    }
}

float rowDotAvx2(const QuantizedMatrix& w, std::size_t r, const PreparedVector& x) {
    const std::byte* codes = w.codes(r);
    const std::size_t g = w.groupSize();
    const std::size_t groups = w.groups();
    const __m256i m0 = _mm256_set1_epi32(0xf), m1 = _mm256_set1_epi32(0xf0), m2 = _mm256_set1_epi32(0xf00),
                  m3 = _mm256_set1_epi32(0xf000), m4 = _mm256_set1_epi32(0xf0000), m5 = _mm256_set1_epi32(0xf00000),
                  m6 = _mm256_set1_epi32(0xf000000);
    __m256 acc = _mm256_setzero_ps();
    __m256 biasAcc = _mm256_setzero_ps();
    alignas(32) float scales[8], biases[8], sums[8];
    for (std::size_t g0 = 0; g0 < groups; g0 += 8) {
        const std::size_t count = std::min<std::size_t>(8, groups - g0);
        loadGroups(w, r, g0, count, scales, biases);
        for (std::size_t i = 0; i < 8; ++i) sums[i] = i < count ? x.sums[g0 + i] : 0.0f;
        biasAcc = _mm256_fmadd_ps(_mm256_load_ps(biases), _mm256_load_ps(sums), biasAcc);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t c0 = (g0 + i) * g;
            __m256 d0 = _mm256_setzero_ps(), d1 = d0, d2 = d0, d3 = d0;
            for (std::size_t c = c0; c < c0 + g; c += kBlock) {
                const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + c / 2));
                const float* xs = x.slots.data() + c;
                d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(word, m0)), _mm256_loadu_ps(xs), d0);
                d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(word, m1)), _mm256_loadu_ps(xs + 8), d1);
                d2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(word, m2)), _mm256_loadu_ps(xs + 16), d2);
                d3 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(word, m3)), _mm256_loadu_ps(xs + 24), d3);
                d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(word, m4)), _mm256_loadu_ps(xs + 32), d0);
                d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(word, m5)), _mm256_loadu_ps(xs + 40), d1);
                d2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(word, m6)), _mm256_loadu_ps(xs + 48), d2);
                d3 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(word, 28)), _mm256_loadu_ps(xs + 56), d3);
            }
            const __m256 dot = _mm256_add_ps(_mm256_add_ps(d0, d1), _mm256_add_ps(d2, d3));
            acc = _mm256_fmadd_ps(_mm256_set1_ps(scales[i]), dot, acc);
        }
    }
    return simd::horizontalSum(_mm256_add_ps(acc, biasAcc));
}

void dequantizeRowAvx2(const QuantizedMatrix& w, std::size_t row, float* out) {
    const std::byte* codes = w.codes(row);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(0xf);
    alignas(32) float scales[8], biases[8];
    for (std::size_t g0 = 0; g0 < w.groups(); g0 += 8) {
        const std::size_t count = std::min<std::size_t>(8, w.groups() - g0);
        loadGroups(w, row, g0, count, scales, biases);
        for (std::size_t i = 0; i < count; ++i) {
            const __m256 s = _mm256_set1_ps(scales[i]);
            const __m256 b = _mm256_set1_ps(biases[i]);
            const std::size_t c0 = (g0 + i) * w.groupSize();
            for (std::size_t c = c0; c < c0 + w.groupSize(); c += 8) {
                const __m256i word = _mm256_set1_epi32(int(loadUnaligned<std::uint32_t>(codes + c / 2)));
                const __m256 q = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(word, shifts), mask));
                _mm256_storeu_ps(out + c, _mm256_fmadd_ps(q, s, b));
            }
        }
    }
}

#pragma GCC pop_options

void dequantizeRowScalar(const QuantizedMatrix& w, std::size_t row, float* out) {
    const std::byte* codes = w.codes(row);
    for (std::size_t group = 0; group < w.groups(); ++group) {
        const float s = w.scale(row, group);
        const float b = w.bias(row, group);
        for (std::size_t c = group * w.groupSize(); c < (group + 1) * w.groupSize(); c += 8) {
            const auto word = loadUnaligned<std::uint32_t>(codes + c / 2);
            for (std::size_t k = 0; k < 8; ++k) out[c + k] = s * float((word >> (4 * k)) & 0xfu) + b;
        }
    }
}

// Y[m, rows] = X · Wᵀ for a few vectors: each chunk of weight rows is read from memory once and
// serves every vector from the cache.
void fewVectorProduct(ComputePool& pool, const QuantizedMatrix& w, std::size_t m, const float* x, std::size_t ldx,
                      float* y, std::size_t ldy) {
    if (kernelPath() == KernelPath::Avx2 && avx2Fits(w)) {
        std::vector<PreparedVector> prepared;
        for (std::size_t i = 0; i < m; ++i) prepared.push_back(prepare(x + i * ldx, w.cols(), w.groupSize()));
        pool.parallelFor(w.rows(), kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t r = begin; r < end; ++r) y[i * ldy + r] = rowDotAvx2(w, r, prepared[i]);
        });
        return;
    }
    pool.parallelFor(w.rows(), kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t r = begin; r < end; ++r) y[i * ldy + r] = rowDotScalar(w, r, x + i * ldx);
    });
}

}  // namespace

QuantizedMatrix::QuantizedMatrix(const TensorView& weight, const TensorView& scales, const TensorView& biases,
                                 std::size_t groupSize)
    : weight_(weight.data()), scales_(scales.data()), biases_(biases.data()), groupSize_(groupSize),
      scaleType_(scales.dtype()) {
    requireMatrix(weight, "weight");
    requireMatrix(scales, "scales");
    requireMatrix(biases, "biases");
    if (weight.dtype() != DType::U32) throw EngineError("4-bit matrix: weight " + weight.describe() + " is not U32");
    if (scaleType_ != DType::BF16 && scaleType_ != DType::F16)
        throw EngineError("4-bit matrix: scales " + scales.describe() + " are neither BF16 nor F16");
    if (biases.dtype() != scaleType_)
        throw EngineError("4-bit matrix: biases " + biases.describe() + " differ in type from the scales " +
                          scales.describe());
    if (groupSize_ == 0 || groupSize_ % 8 != 0)
        throw EngineError("4-bit matrix: group size " + std::to_string(groupSize_) + " is not a multiple of 8");
    rows_ = weight.dim(0);
    cols_ = weight.dim(1) * 8;
    if (cols_ % groupSize_ != 0 || scales.dim(0) != rows_ || scales.dim(1) != cols_ / groupSize_ ||
        biases.dim(0) != rows_ || biases.dim(1) != cols_ / groupSize_)
        throw EngineError("4-bit matrix: weight " + weight.describe() + ", scales " + scales.describe() +
                          " and biases " + biases.describe() + " do not fit group size " + std::to_string(groupSize_));
    weightStride_ = weight.stride(0) * 4;
    scaleStride_ = scales.stride(0) * 2;
    biasStride_ = biases.stride(0) * 2;
}

float QuantizedMatrix::scale(std::size_t r, std::size_t group) const {
    return loadAsFloat(scales(r) + 2 * group, scaleType_);
}

float QuantizedMatrix::bias(std::size_t r, std::size_t group) const {
    return loadAsFloat(biases(r) + 2 * group, scaleType_);
}

unsigned QuantizedMatrix::code(std::size_t r, std::size_t c) const {
    const auto word = loadUnaligned<std::uint32_t>(codes(r) + (c / 8) * 4);
    return (word >> (4 * (c % 8))) & 0xfu;
}

std::size_t QuantizedMatrix::byteSize() const { return rows_ * (cols_ / 2 + 2 * 2 * groups()); }

void dequantizeRow(const QuantizedMatrix& w, std::size_t row, float* out) {
    if (row >= w.rows()) throw EngineError("4-bit matrix: row " + std::to_string(row) + " out of range");
    if (kernelPath() == KernelPath::Avx2)
        dequantizeRowAvx2(w, row, out);
    else
        dequantizeRowScalar(w, row, out);
}

void quantMatvec(ComputePool& pool, const QuantizedMatrix& w, const float* x, float* y) {
    fewVectorProduct(pool, w, 1, x, w.cols(), y, w.rows());
}

void quantMatmul(ComputePool& pool, const QuantizedMatrix& w, std::size_t m, const float* x, std::size_t ldx,
                 float* y, std::size_t ldy) {
    if (m < kFewVectors) {
        fewVectorProduct(pool, w, m, x, ldx, y, ldy);
        return;
    }
    gemmPanels(pool, m, w.rows(), w.cols(), x, ldx,
               [&](std::size_t row0, std::size_t rows, float* panel) {
                   for (std::size_t r = 0; r < rows; ++r) dequantizeRow(w, row0 + r, panel + r * w.cols());
               },
               y, ldy);
}

}  // namespace lark::engines
