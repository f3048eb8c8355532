// The 4-bit products' inner kernels (internal to engines/compute): rows of a QuantizedMatrix
// against one prepared vector, with one body per ISA chosen at run time.
//
//   Scalar   the fp32 reference over the original values (also for vectors holding inf or NaN
//            and for group sizes the integer form lacks)
//   AVX2     int8 × int4 in 256-bit registers: vpmaddubsw/vpmaddwd, or vpdpbusd with AVX-VNNI
//   AVX-512  with AVX512-VNNI and groups of a multiple of 64: vpdpbusd in 512-bit registers
// The integer bodies take 4 rows at a time (x loaded once for all of them, one accumulator
// each), sum each group exactly in int32 and apply scale · step once per group of each row and
// the biases once per row (bias · Σx over 8 groups at a time).
#pragma once

#include "engines/compute/QuantizedInput.hpp"
#include "engines/compute/QuantizedMatrix.hpp"

#include <cstddef>
#include <string_view>

namespace lark::engines::int4 {

// y[i] = row (r0 + i) of w · vector v of x, for i < count.
void dotRows(const QuantizedMatrix& w, std::size_t r0, std::size_t count, const QuantizedInput& x, std::size_t v,
             float* y);

// The fp32 reference: row r of w · x (cols floats).
float dotRowReference(const QuantizedMatrix& w, std::size_t r, const float* x);

// Whether many vectors (a prefill step) run faster through dotRows than through the fp32 GEMM
// over dequantised panels: measured slower on AVX2 (56–66 against 72–106 GMAC/s at 512 × 2560 ×
// 9728 on 8 Zen 3 cores), so only the AVX-512 VNNI body takes them.
bool integerMatmul(std::size_t groupSize);

// The body dotRows takes now for a matrix of this group size (for logs and benchmarks).
std::string_view bodyName(std::size_t groupSize = 64);

}  // namespace lark::engines::int4
