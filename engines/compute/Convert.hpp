// Conversions between fp32 and the 16-bit float formats of model files.
//
// Scalar: halfToFloat / floatToHalf (IEEE binary16) and bf16ToFloat / floatToBf16 (bfloat16).
// Widening is exact (subnormals included); narrowing rounds to nearest, ties to even, overflows
// to infinity and keeps NaN a (quiet) NaN.
// Bulk row converters: toFloat() widens n elements of F32/F16/BF16 from a possibly unaligned
// source; fromFloat() narrows into F16/BF16/F32. They take the current KernelPath (F16C on AVX2).
#pragma once

#include "engines/compute/DType.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace lark::engines {

inline float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    const std::uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0) {
        const float magnitude = float(mantissa) * 0x1p-24f;  // zero or subnormal: exact
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31)  // infinity, or NaN made quiet
        return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13) | (mantissa ? 0x400000u : 0u));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

inline std::uint16_t floatToHalf(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const auto sign = std::uint16_t((x >> 16) & 0x8000u);
    std::uint32_t a = x & 0x7fffffffu;
    if (a >= 0x7f800000u)  // infinity, or NaN (quiet, top payload bits kept)
        return std::uint16_t(sign | 0x7c00u | (a > 0x7f800000u ? 0x200u | ((a >> 13) & 0x3ffu) : 0u));
    if (a >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);  // rounds to 65536 or more
    if (a < 0x38800000u) {
        // Below the smallest normal: adding 0.5 lines the value up with the 2^-24 grid, and the
        // FPU's own round-to-nearest-even rounds it.
        const float aligned = std::bit_cast<float>(a) + 0.5f;
        return std::uint16_t(sign | (std::bit_cast<std::uint32_t>(aligned) - 0x3f000000u));
    }
    const std::uint32_t odd = (a >> 13) & 1u;
    a += 0xc8000000u + 0xfffu + odd;  // rebias the exponent (−112 << 23) and round to even
    return std::uint16_t(sign | (a >> 13));
}

inline float bf16ToFloat(std::uint16_t b) { return std::bit_cast<float>(std::uint32_t(b) << 16); }

inline std::uint16_t floatToBf16(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    if ((x & 0x7fffffffu) > 0x7f800000u) return std::uint16_t((x >> 16) | 0x40u);
    return std::uint16_t((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

// One element of F32/F16/BF16 at a possibly unaligned address.
float loadAsFloat(const void* p, DType type);

// dst[i] = src[i] as fp32, for F32, F16 or BF16 sources; src may be unaligned.
void toFloat(const void* src, DType type, float* dst, std::size_t n);
// dst[i] = src[i] narrowed to F32, F16 or BF16; dst may be unaligned.
void fromFloat(const float* src, void* dst, DType type, std::size_t n);

}  // namespace lark::engines
