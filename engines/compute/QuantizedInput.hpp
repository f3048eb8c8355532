// QuantizedInput: fp32 activations prepared once for every 4-bit product that reads them.
//
// Each of m vectors is quantised per group of columns (the matrices' group size) to int8: within
// group g, x ≈ step_g · q with step_g = max|x_g| / 127 and q ∈ [−127, 127], and the exact fp32 sum
// of the group is kept for the affine bias term (Σ (s·w + b)·x = s·Σ w·x + b·Σ x). Each element
// thus counts with an error of at most step_g / 2 = max|x_g| / 254 of its group's largest |x|.
// The codes are stored in the order the integer kernels read them: per 128 columns the 64 even
// ones, then the 64 odd ones (the low and the high nibbles of the 64 packed bytes of a row), so
// column c of block b = c / 128 lies at 128·b + 64·(c % 2) + (c % 128) / 2; a last short block
// is padded with zeros. Steps and sums are padded to a multiple of 16 groups.
//
// A vector holding inf or NaN is marked not finite: the products compute it in fp32 from the
// original values (source()), which must stay valid and unchanged while the input is used. The
// integer form exists only for group sizes that are a multiple of 32 (integer()).
#pragma once

#include "engines/compute/ComputePool.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lark::engines {

class QuantizedInput {
public:
    QuantizedInput() = default;

    // Prepares vectors x[v · ldx + c], v < m, c < cols; buffers are reused between calls.
    void prepare(ComputePool& pool, const float* x, std::size_t m, std::size_t ldx, std::size_t cols,
                 std::size_t groupSize);

    std::size_t vectors() const { return m_; }
    std::size_t cols() const { return cols_; }
    std::size_t groupSize() const { return group_; }
    bool integer() const { return integer_; }

    const float* source(std::size_t v) const { return x_ + v * ldx_; }
    std::size_t sourceStride() const { return ldx_; }
    bool finite(std::size_t v) const { return finite_[v] != 0; }
    // Per vector: codes (paddedCols() bytes, a multiple of 128), steps and sums (paddedGroups()
    // floats).
    const std::int8_t* codes(std::size_t v) const { return codes_.data() + v * paddedCols_; }
    const float* steps(std::size_t v) const { return steps_.data() + v * paddedGroups_; }
    const float* sums(std::size_t v) const { return sums_.data() + v * paddedGroups_; }
    std::size_t paddedCols() const { return paddedCols_; }
    std::size_t paddedGroups() const { return paddedGroups_; }

private:
    void prepareVector(std::size_t v);

    const float* x_ = nullptr;
    std::size_t m_ = 0, ldx_ = 0, cols_ = 0, group_ = 0;
    std::size_t paddedCols_ = 0, paddedGroups_ = 0;
    bool integer_ = false;
    std::vector<std::int8_t> codes_;
    std::vector<float> steps_, sums_;
    std::vector<unsigned char> finite_;
};

}  // namespace lark::engines
