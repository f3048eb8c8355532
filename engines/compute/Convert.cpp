/*
 * Converts runs or single elements between fp32 and F32, F16 or BF16 storage. toFloat and
 * fromFloat check the type, return early on an empty range and pick a body through kernelPath().
 * The AVX2 bodies convert eight 16-bit elements a step and hand the rest to the scalar bodies,
 * which also do the whole F32 copy. Source and destination must not overlap, since that copy is a
 * memcpy.
 */
#include "engines/compute/Convert.hpp"

#include "engines/compute/EngineError.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/TensorView.hpp"

#include <immintrin.h>

#include <cstring>
#include <string>

namespace lark::engines {
namespace {

void requireFloatType(DType type) {
    if (type != DType::F32 && type != DType::F16 && type != DType::BF16)
        throw EngineError("conversion: " + std::string(dtypeName(type)) + " is not a float type");
}

void toFloatScalar(const std::byte* src, DType type, float* dst, std::size_t n) {
    switch (type) {
        case DType::F32: std::memcpy(dst, src, n * sizeof(float)); return;
        case DType::F16:
            for (std::size_t i = 0; i < n; ++i) dst[i] = halfToFloat(loadUnaligned<std::uint16_t>(src + 2 * i));
            return;
        case DType::BF16:
            for (std::size_t i = 0; i < n; ++i) dst[i] = bf16ToFloat(loadUnaligned<std::uint16_t>(src + 2 * i));
            return;
        // Throws for every type that gets here: the three that requireFloatType accepts have
        // returned above.
        default: requireFloatType(type);
    }
}

void fromFloatScalar(const float* src, std::byte* dst, DType type, std::size_t n) {
    switch (type) {
        case DType::F32: std::memcpy(dst, src, n * sizeof(float)); return;
        case DType::F16:
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint16_t h = floatToHalf(src[i]);
                std::memcpy(dst + 2 * i, &h, 2);
            }
            return;
        case DType::BF16:
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint16_t b = floatToBf16(src[i]);
                std::memcpy(dst + 2 * i, &b, 2);
            }
            return;
        default: requireFloatType(type);
    }
}

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// F32 takes neither branch, so i stays 0 and the last line copies everything. For 19 F16 values
// the loop stops at i = 16 and the scalar body widens the last 3, from byte 32 on.
void toFloatAvx2(const std::byte* src, DType type, float* dst, std::size_t n) {
    std::size_t i = 0;
    if (type == DType::F16) {
        for (; i + 8 <= n; i += 8) {
            const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
            _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
        }
    } else if (type == DType::BF16) {
        for (; i + 8 <= n; i += 8) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
            // A BF16 value is the upper half of an fp32: 0x3F80 shifted up gives 0x3F800000, which
            // is 1.0.
            const __m256i w = _mm256_slli_epi32(_mm256_cvtepu16_epi32(b), 16);
            _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(w));
        }
    }
    toFloatScalar(src + i * dtypeSize(type), type, dst + i, n - i);
}

void fromFloatAvx2(const float* src, std::byte* dst, DType type, std::size_t n) {
    std::size_t i = 0;
    if (type == DType::F16) {
        for (; i + 8 <= n; i += 8) {
            // The rounding mode is given here, so the thread's own rounding setting has no effect
            // and ties go to even, as in floatToHalf.
            const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), h);
        }
    } else if (type == DType::BF16) {
        const __m256i roundBias = _mm256_set1_epi32(0x7fff);
        const __m256i one = _mm256_set1_epi32(1);
        const __m256i absMask = _mm256_set1_epi32(0x7fffffff);
        const __m256i infinity = _mm256_set1_epi32(0x7f800000);
        const __m256i quiet = _mm256_set1_epi32(0x400000);
        for (; i + 8 <= n; i += 8) {
            const __m256i x = _mm256_castps_si256(_mm256_loadu_ps(src + i));
            const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(x, 16), one);
            // Adding 0x7fff plus the lowest kept bit rounds ties to even: 0x3F808000 becomes
            // 0x3F80FFFF and keeps 0x3F80, while 0x3F818000 becomes 0x3F820000 and gives 0x3F82.
            const __m256i rounded = _mm256_add_epi32(x, _mm256_add_epi32(roundBias, odd));
            // The compare is signed, which works because absMask has cleared the sign. Infinity is
            // not greater than itself and survives the rounding as 0x7F80.
            const __m256i isNan = _mm256_cmpgt_epi32(_mm256_and_si256(x, absMask), infinity);
            // A NaN must bypass the rounding: 0x7FFFFFFF would carry into the sign and end as
            // 0x8000, minus zero. The quiet bit keeps the mantissa nonzero after the shift.
            const __m256i nan = _mm256_or_si256(x, quiet);
            const __m256i r = _mm256_srli_epi32(_mm256_blendv_epi8(rounded, nan, isNan), 16);
            // pack 8 × u32 (each < 65536) into 8 × u16 in order
            const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), packed);
        }
    }
    fromFloatScalar(src + i, dst + i * dtypeSize(type), type, n - i);
}

#pragma GCC pop_options

}  // namespace

float loadAsFloat(const void* p, DType type) {
    switch (type) {
        case DType::F32: return loadUnaligned<float>(p);
        case DType::F16: return halfToFloat(loadUnaligned<std::uint16_t>(p));
        case DType::BF16: return bf16ToFloat(loadUnaligned<std::uint16_t>(p));
        default: requireFloatType(type);
    }
    return 0.0f;
}

void toFloat(const void* src, DType type, float* dst, std::size_t n) {
    // Checked before the empty case, so a wrong type throws even when n is 0.
    requireFloatType(type);
    if (n == 0) return;  // an empty tensor may have no storage at all
    const auto* bytes = static_cast<const std::byte*>(src);
    // Relies on the order of the KernelPath enumerators: a path above Avx2 takes the AVX2 body
    // too.
    if (kernelPath() >= KernelPath::Avx2)
        toFloatAvx2(bytes, type, dst, n);
    else
        toFloatScalar(bytes, type, dst, n);
}

void fromFloat(const float* src, void* dst, DType type, std::size_t n) {
    requireFloatType(type);
    if (n == 0) return;
    auto* bytes = static_cast<std::byte*>(dst);
    if (kernelPath() >= KernelPath::Avx2)
        fromFloatAvx2(src, bytes, type, n);
    else
        fromFloatScalar(src, bytes, type, n);
}

}  // namespace lark::engines
