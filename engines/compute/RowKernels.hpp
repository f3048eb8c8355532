// Fused row kernels: one pass (or two) over a row of fp32 activations.
//
//   layerNorm(x, y, n, gamma, beta, eps)   y = (x − mean) / sqrt(var + eps) · gamma + beta
//   rmsNorm(x, y, n, weight, eps)          y = x / sqrt(mean(x²) + eps) · weight
//   softmax(x, n)                          in place, max-subtracted
//   rowMax(x, n)                           the largest x (−inf for n = 0)
//   expShift(x, n, shift)                  x = e^(x − shift) in place; returns Σ x (softmax's parts,
//                                          for softmaxes merged across blocks)
//   gelu(x, n)                             in place, exact: x · ½(1 + erf(x/√2))
//   silu(x, n)                             in place, x · sigmoid(x)
//   siluMultiply(gate, up, n)              gate = silu(gate) · up   (the SwiGLU product)
//   ropeAngles(position, dim, theta, cos, sin)   dim/2 angles p · theta^(−2i/dim)
//   ropeRotateHalf(x, dim, cos, sin)       rotates the pairs (i, i + dim/2) of one head in place
// x and y may be the same row; gamma/beta/weight are fp32 (convert a model's 16-bit norms once at
// load). Statistics accumulate in fp32. Each kernel takes the current KernelPath: layer norm,
// softmax, GELU and add have AVX-512, AVX2 and scalar bodies, the others AVX2 and scalar. The
// vector paths evaluate e^x and erf with polynomials accurate to about 1e-7 relative (the tests
// hold every path to 2e-6 of the exact values).
//
// Row-parallel forms run on the pool, one chunk of rows per thread:
//   layerNormRows(pool, rows, x, ldx, y, ldy, n, gamma, beta, eps)   (layerNormRowsBf16: y in bf16)
//   addRows(pool, rows, x, ldx, y, ldy, n)   x[i] += y[i], row by row
//   add(x, y, n)                              x += y on one row
#pragma once

#include "engines/compute/ComputePool.hpp"

#include <cstddef>
#include <cstdint>

namespace lark::engines {

void layerNorm(const float* x, float* y, std::size_t n, const float* gamma, const float* beta, float eps);
void rmsNorm(const float* x, float* y, std::size_t n, const float* weight, float eps);
void softmax(float* x, std::size_t n);
float rowMax(const float* x, std::size_t n);
float expShift(float* x, std::size_t n, float shift);
void gelu(float* x, std::size_t n);
void silu(float* x, std::size_t n);
void siluMultiply(float* gate, const float* up, std::size_t n);
void ropeAngles(std::size_t position, std::size_t dim, float theta, float* cos, float* sin);
void ropeRotateHalf(float* x, std::size_t dim, const float* cos, const float* sin);
void add(float* x, const float* y, std::size_t n);

void layerNormRows(ComputePool& pool, std::size_t rows, const float* x, std::size_t ldx, float* y, std::size_t ldy,
                   std::size_t n, const float* gamma, const float* beta, float eps);
// layerNormRows with y narrowed to bf16 (the input of a bf16 product), each row through the cache.
void layerNormRowsBf16(ComputePool& pool, std::size_t rows, const float* x, std::size_t ldx, std::uint16_t* y,
                       std::size_t ldy, std::size_t n, const float* gamma, const float* beta, float eps);
void addRows(ComputePool& pool, std::size_t rows, float* x, std::size_t ldx, const float* y, std::size_t ldy,
             std::size_t n);

}  // namespace lark::engines
