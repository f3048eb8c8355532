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
// A 256-bit load takes 64 columns (8 words). Masking gives the low nibbles of its 32 bytes (the
// even columns 2i) and, after a shift, the high nibbles (the odd columns 2i + 1), as unsigned
// bytes that vpmaddubsw multiplies with signed bytes of x. So x is split once per product, for
// each block of 64 columns, into two signed 8-bit parts: x ≈ step · (256·q1 + q2), with
// step = max|x| / (127·256) and q2 quantising what q1 left over. The integer sums are exact;
// the only error is the rounding of q2, at most step / 2 ≈ 1.5e-5 of the block's largest |x| —
// far below the bf16 scales' own rounding, at about 1.6 times the speed of widening every nibble
// to fp32 (measured). A row with a non-finite x takes the scalar path, so infinities and NaN propagate.

constexpr std::size_t kBlock = 64;

struct PreparedVector {
    std::vector<std::int8_t> parts;  // per block: q1 of the even columns, q1 odd, q2 even, q2 odd
    std::vector<float> steps;        // per block
    std::vector<float> sums;         // Σx over each group, for the biases
    bool finite = true;
};

PreparedVector prepare(const float* x, std::size_t cols, std::size_t group) {
    PreparedVector p;
    p.parts.resize(cols * 2);
    p.steps.resize(cols / kBlock);
    p.sums.assign(cols / group, 0.0f);
    for (std::size_t c = 0; c < cols; ++c) {
        p.sums[c / group] += x[c];
        if (!std::isfinite(x[c])) p.finite = false;
    }
    if (!p.finite) return p;
    for (std::size_t block = 0; block < cols / kBlock; ++block) {
        const float* xb = x + block * kBlock;
        float largest = 0.0f;
        for (std::size_t i = 0; i < kBlock; ++i) largest = std::max(largest, std::fabs(xb[i]));
        const float coarse = largest / 127.0f;
        const float step = coarse / 256.0f;
        p.steps[block] = step;
        std::int8_t* parts = p.parts.data() + block * 2 * kBlock;
        for (std::size_t i = 0; i < kBlock; ++i) {
            // (a block of zeros, or so tiny that the step underflows, contributes nothing)
            const float q1 = step > 0.0f ? std::nearbyint(xb[i] / coarse) : 0.0f;
            const float rest = step > 0.0f ? std::nearbyint((xb[i] - q1 * coarse) / step) : 0.0f;
            const std::size_t slot = (i % 2) * 32 + i / 2;
            parts[slot] = std::int8_t(q1);
            parts[kBlock + slot] = std::int8_t(std::clamp(rest, -127.0f, 127.0f));
        }
    }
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
    const std::size_t blocksPerGroup = w.groupSize() / kBlock;
    const std::size_t groups = w.groups();
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc = _mm256_setzero_ps();
    __m256 biasAcc = _mm256_setzero_ps();
    alignas(32) float scales[8], biases[8], sums[8];
    for (std::size_t g0 = 0; g0 < groups; g0 += 8) {
        const std::size_t count = std::min<std::size_t>(8, groups - g0);
        loadGroups(w, r, g0, count, scales, biases);
        for (std::size_t i = 0; i < 8; ++i) sums[i] = i < count ? x.sums[g0 + i] : 0.0f;
        biasAcc = _mm256_fmadd_ps(_mm256_load_ps(biases), _mm256_load_ps(sums), biasAcc);
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t b = (g0 + i) * blocksPerGroup; b < (g0 + i + 1) * blocksPerGroup; ++b) {
                const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + b * kBlock / 2));
                const __m256i even = _mm256_and_si256(word, low);
                const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(word, 4), low);
                const auto* parts = reinterpret_cast<const __m256i*>(x.parts.data() + b * 2 * kBlock);
                const __m256i coarse = _mm256_add_epi16(_mm256_maddubs_epi16(even, _mm256_loadu_si256(parts)),
                                                        _mm256_maddubs_epi16(odd, _mm256_loadu_si256(parts + 1)));
                const __m256i fine = _mm256_add_epi16(_mm256_maddubs_epi16(even, _mm256_loadu_si256(parts + 2)),
                                                      _mm256_maddubs_epi16(odd, _mm256_loadu_si256(parts + 3)));
                const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(_mm256_madd_epi16(coarse, ones), 8),
                                                     _mm256_madd_epi16(fine, ones));
                acc = _mm256_fmadd_ps(_mm256_set1_ps(scales[i] * x.steps[b]), _mm256_cvtepi32_ps(sum), acc);
            }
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
    if (kernelPath() >= KernelPath::Avx2 && avx2Fits(w)) {
        std::vector<PreparedVector> prepared;
        for (std::size_t i = 0; i < m; ++i) prepared.push_back(prepare(x + i * ldx, w.cols(), w.groupSize()));
        pool.parallelFor(w.rows(), kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t r = begin; r < end; ++r)
                    y[i * ldy + r] = prepared[i].finite ? rowDotAvx2(w, r, prepared[i]) : rowDotScalar(w, r, x + i * ldx);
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
    if (kernelPath() >= KernelPath::Avx2)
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
