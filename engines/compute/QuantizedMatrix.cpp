#include "engines/compute/QuantizedMatrix.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/compute/KernelPath.hpp"

#include <algorithm>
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

void quantMatvec(ComputePool& pool, const QuantizedMatrix& w, const float* x, float* y) {
    pool.parallelFor(w.rows(), kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) y[r] = rowDotScalar(w, r, x);
    });
}

void quantMatmul(ComputePool& pool, const QuantizedMatrix& w, std::size_t m, const float* x, std::size_t ldx,
                 float* y, std::size_t ldy) {
    if (m == 1) {
        quantMatvec(pool, w, x, y);
        return;
    }
    gemmPanels(pool, m, w.rows(), w.cols(), x, ldx,
               [&](std::size_t row0, std::size_t rows, float* panel) {
                   for (std::size_t r = 0; r < rows; ++r) dequantizeRow(w, row0 + r, panel + r * w.cols());
               },
               y, ldy);
}

}  // namespace lark::engines
