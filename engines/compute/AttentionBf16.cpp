// The bf16 attention's packing, its scalar reference body and the choice of body (see
// Attention.hpp); the vector body is AttentionBf16Avx512.cpp.
#include "engines/compute/Attention.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/KernelPath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace lark::engines {

namespace attention_bf16_avx512 {
// Uses AVX512-BF16 instructions, so it may be called only when bf16AttentionVectorised() holds.
void attend(ComputePool&, const AttentionShape&, const std::uint16_t*, std::size_t, const std::uint32_t*,
            const std::uint32_t*, std::uint16_t*, std::size_t);
}

namespace {

// Copies bytes because p is only 2-byte aligned; on little-endian x86 the first value lands in the
// lower half, matching the packed keys.
std::uint32_t pairAt(const std::uint16_t* p) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

float low(std::uint32_t word) { return bf16ToFloat(std::uint16_t(word)); }
float high(std::uint32_t word) { return bf16ToFloat(std::uint16_t(word >> 16)); }

// One query of one head, as the vector body computes it: fp32 scores in base 2, probabilities
// rounded to bf16 for P·V, their sum and the output in fp32 until the final rounding.
void attendScalar(ComputePool& pool, const AttentionShape& shape, const std::uint16_t* q, std::size_t qStride,
                  const std::uint32_t* keys, const std::uint32_t* values, std::uint16_t* out, std::size_t outStride) {
    const std::size_t d = shape.headWidth, pairs = d / 2, stride = keyStride(shape.keys);
    const float scale = shape.scale * 1.44269504088896341f;  // e^x = 2^(x·log2 e)
    pool.parallelFor(shape.heads * shape.queries, 8, [&](std::size_t begin, std::size_t end) {
        // Scratch is allocated once per task and reused: o is cleared for each item, and scores is
        // read only up to the `seen` entries just written.
        std::vector<float> scores(shape.keys), o(d);
        for (std::size_t item = begin; item < end; ++item) {
            // With 1500 queries, item 3007 is head 2, query 7.
            const std::size_t h = item / shape.queries, i = item % shape.queries;
            // With queryOffset 10, query 2 sees 13 keys, positions 0 to 12, capped at the keys
            // that exist.
            const std::size_t seen =
                shape.causal ? std::min(shape.keys, shape.queryOffset + i + 1) : shape.keys;
            const std::uint16_t* qi = q + i * qStride + h * d;
            float top = -std::numeric_limits<float>::infinity();
            for (std::size_t j = 0; j < seen; ++j) {
                float dot = 0.0f;
                for (std::size_t p = 0; p < pairs; ++p) {
                    const std::uint32_t k = keys[(h * pairs + p) * stride + j], qp = pairAt(qi + 2 * p);
                    dot += low(qp) * low(k) + high(qp) * high(k);
                }
                scores[j] = dot * scale;
                top = std::max(top, scores[j]);
            }
            std::fill(o.begin(), o.end(), 0.0f);
            float sum = 0.0f;
            const std::uint32_t* head = values + h * (stride / 2) * d;
            for (std::size_t j = 0; j < seen; ++j) {
                // Subtracting the maximum keeps every power at or below 1, so large scores cannot
                // overflow. Scores 200 and 198 become 1 and 0.25, their sum is 1.25 and the final
                // weights are 0.8 and 0.2, although 2^200 itself does not fit a float.
                const float e = std::exp2(scores[j] - top);
                sum += e;
                // Only the factor applied to V is rounded; the sum above takes the unrounded
                // power, as in the vector body, so the two bodies normalise alike.
                const float rounded = bf16ToFloat(floatToBf16(e));
                // Two neighbouring keys share one row of words: key 5 is in row 2, in the upper
                // halves.
                const std::uint32_t* pair = head + (j / 2) * d;
                for (std::size_t c = 0; c < d; ++c) o[c] += rounded * (j % 2 ? high(pair[c]) : low(pair[c]));
            }
            // If every power sums to zero, the factor becomes 0 instead of a division by zero.
            const float inverse = sum > 0.0f ? 1.0f / sum : 0.0f;
            for (std::size_t c = 0; c < d; ++c) out[i * outStride + h * d + c] = floatToBf16(o[c] * inverse);
        }
    });
}

}  // namespace

// The AVX-512 path alone does not imply the BF16 extension, so the CPU feature is tested as well.
bool bf16AttentionVectorised() { return kernelPath() >= KernelPath::Avx512 && cpuFeatures().avx512Bf16; }

std::size_t packedBf16Words(const AttentionShape& shape) {
    // Both layouts fit this count: keys use headWidth/2 rows of keyStride words per head, values
    // keyStride/2 rows of headWidth words. 20 heads of width 64 with 1500 keys take 640 · 1536 =
    // 983040 words.
    return shape.heads * shape.headWidth / 2 * keyStride(shape.keys);
}

void packValuesBf16(ComputePool& pool, const std::uint16_t* v, std::size_t vStride, const AttentionShape& shape,
                    std::uint32_t* values) {
    const std::size_t d = shape.headWidth, pairs = keyStride(shape.keys) / 2;
    // Work is split by key pair across all heads, so each task fills its own rows. With 5 keys,
    // pairs 0 and 1 are full, pair 2 holds key 4 alone, and the remaining pairs up to the stride
    // are zero.
    pool.parallelFor(pairs, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t j = 2 * i;
            for (std::size_t h = 0; h < shape.heads; ++h) {
                std::uint32_t* row = values + (h * pairs + i) * d;
                if (j >= shape.keys) {
                    std::fill(row, row + d, 0u);
                    continue;
                }
                const std::uint16_t* even = v + j * vStride + h * d;
                // The odd row is read only if that key exists, otherwise the read would run past
                // the end of v; the lone key's upper halves stay zero.
                if (j + 1 < shape.keys) {
                    const std::uint16_t* odd = even + vStride;
                    for (std::size_t c = 0; c < d; ++c) row[c] = std::uint32_t(even[c]) | std::uint32_t(odd[c]) << 16;
                } else {
                    for (std::size_t c = 0; c < d; ++c) row[c] = even[c];
                }
            }
        }
    });
}

void attentionBf16(ComputePool& pool, const AttentionShape& shape, const std::uint16_t* q, std::size_t qStride,
                   const std::uint32_t* keys, const std::uint32_t* values, std::uint16_t* out, std::size_t outStride) {
    // The vector body keeps its rows in fixed stack arrays sized for a head width of 128, so a
    // larger width must be stopped before dispatch.
    if (shape.headWidth == 0 || shape.headWidth % 32 != 0 || shape.headWidth > 128)
        throw EngineError("attention: head width " + std::to_string(shape.headWidth) +
                          " is not a multiple of 32 up to 128");
    if (shape.queries == 0 || shape.heads == 0) return;
    if (shape.keys == 0) throw EngineError("attention: no keys to attend to");
    // Both bodies read the same packed layout, so packed keys and values stay valid whichever one
    // runs.
    if (bf16AttentionVectorised())
        attention_bf16_avx512::attend(pool, shape, q, qStride, keys, values, out, outStride);
    else
        attendScalar(pool, shape, q, qStride, keys, values, out, outStride);
}

}  // namespace lark::engines
