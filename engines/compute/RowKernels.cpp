#include "engines/compute/RowKernels.hpp"

#include "engines/compute/KernelPath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lark::engines {
namespace {

// ---- scalar reference -------------------------------------------------------------------------

void layerNormScalar(const float* x, float* y, std::size_t n, const float* gamma, const float* beta, float eps) {
    float mean = 0.0f;
    for (std::size_t i = 0; i < n; ++i) mean += x[i];
    mean /= float(n);
    float var = 0.0f;
    for (std::size_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= float(n);
    const float inv = 1.0f / std::sqrt(var + eps);
    for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

void rmsNormScalar(const float* x, float* y, std::size_t n, const float* weight, float eps) {
    float squares = 0.0f;
    for (std::size_t i = 0; i < n; ++i) squares += x[i] * x[i];
    const float inv = 1.0f / std::sqrt(squares / float(n) + eps);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * inv * weight[i];
}

void softmaxScalar(float* x, std::size_t n) {
    float max = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) max = std::max(max, x[i]);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - max);
        sum += x[i];
    }
    const float inv = 1.0f / sum;
    for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

void geluScalar(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * float(M_SQRT1_2)));
}

float siluOf(float v) { return v / (1.0f + std::exp(-v)); }

void siluScalar(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = siluOf(x[i]);
}

void siluMultiplyScalar(float* gate, const float* up, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) gate[i] = siluOf(gate[i]) * up[i];
}

void ropeRotateHalfScalar(float* x, std::size_t dim, const float* cos, const float* sin) {
    const std::size_t half = dim / 2;
    for (std::size_t i = 0; i < half; ++i) {
        const float a = x[i];
        const float b = x[i + half];
        x[i] = a * cos[i] - b * sin[i];
        x[i + half] = b * cos[i] + a * sin[i];
    }
}

}  // namespace

void layerNorm(const float* x, float* y, std::size_t n, const float* gamma, const float* beta, float eps) {
    if (n == 0) return;
    layerNormScalar(x, y, n, gamma, beta, eps);
}

void rmsNorm(const float* x, float* y, std::size_t n, const float* weight, float eps) {
    if (n == 0) return;
    rmsNormScalar(x, y, n, weight, eps);
}

void softmax(float* x, std::size_t n) {
    if (n == 0) return;
    softmaxScalar(x, n);
}

void gelu(float* x, std::size_t n) { geluScalar(x, n); }
void silu(float* x, std::size_t n) { siluScalar(x, n); }
void siluMultiply(float* gate, const float* up, std::size_t n) { siluMultiplyScalar(gate, up, n); }

void ropeAngles(std::size_t position, std::size_t dim, float theta, float* cos, float* sin) {
    const std::size_t half = dim / 2;
    for (std::size_t i = 0; i < half; ++i) {
        // in double: positions reach 10^5 and theta 5·10^6, where fp32 angles lose whole radians
        const double inverseFrequency = std::pow(double(theta), -2.0 * double(i) / double(dim));
        const double angle = double(position) * inverseFrequency;
        cos[i] = float(std::cos(angle));
        sin[i] = float(std::sin(angle));
    }
}

void ropeRotateHalf(float* x, std::size_t dim, const float* cos, const float* sin) {
    ropeRotateHalfScalar(x, dim, cos, sin);
}

}  // namespace lark::engines
