#include "engines/compute/QuantizedInput.hpp"

#include "engines/compute/EngineError.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace lark::engines {

void QuantizedInput::prepare(ComputePool& pool, const float* x, std::size_t m, std::size_t ldx, std::size_t cols,
                             std::size_t groupSize) {
    if (groupSize == 0 || cols % groupSize != 0)
        throw EngineError("4-bit input: " + std::to_string(cols) + " columns do not split into groups of " +
                          std::to_string(groupSize));
    x_ = x;
    m_ = m;
    ldx_ = ldx;
    cols_ = cols;
    group_ = groupSize;
    integer_ = groupSize % 32 == 0;
    paddedCols_ = (cols + 63) / 64 * 64;
    paddedGroups_ = (cols / groupSize + 7) / 8 * 8;
    finite_.assign(m, 1);
    if (integer_) {
        codes_.resize(m * paddedCols_);
        steps_.resize(m * paddedGroups_);
        sums_.resize(m * paddedGroups_);
    }
    pool.parallelFor(m, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) prepareVector(v);
    });
}

void QuantizedInput::prepareVector(std::size_t v) {
    const float* x = source(v);
    bool finite = true;
    for (std::size_t c = 0; c < cols_; ++c) finite &= std::isfinite(x[c]);
    finite_[v] = finite;
    if (!integer_ || !finite) return;
    std::int8_t* codes = codes_.data() + v * paddedCols_;
    float* steps = steps_.data() + v * paddedGroups_;
    float* sums = sums_.data() + v * paddedGroups_;
    std::fill(codes + cols_, codes + paddedCols_, std::int8_t{0});
    std::fill(steps, steps + paddedGroups_, 0.0f);
    std::fill(sums, sums + paddedGroups_, 0.0f);
    for (std::size_t g = 0; g < cols_ / group_; ++g) {
        const float* xg = x + g * group_;
        float largest = 0.0f, sum = 0.0f;
        for (std::size_t i = 0; i < group_; ++i) {
            largest = std::max(largest, std::fabs(xg[i]));
            sum += xg[i];
        }
        const float step = largest / 127.0f;
        steps[g] = step;
        sums[g] = sum;
        for (std::size_t i = 0; i < group_; ++i) {
            const std::size_t c = g * group_ + i;
            // (a group of zeros, or one so tiny that its step underflows, contributes nothing)
            const float q = step > 0.0f ? std::clamp(std::nearbyint(xg[i] / step), -127.0f, 127.0f) : 0.0f;
            codes[(c / 64) * 64 + (c % 2) * 32 + (c % 64) / 2] = std::int8_t(q);
        }
    }
}

}  // namespace lark::engines
