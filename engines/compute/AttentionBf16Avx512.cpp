// The bf16 attention's AVX-512 body (see Attention.hpp): vdpbf16ps for Q·Kᵀ and P·V, both
// accumulating in fp32, and an online softmax in fp32 over blocks of 128 keys. Work items are
// (head × block of 32 queries); a register block holds 8 queries × 32 keys (or channels). A single
// query over more than 256 keys (the decoder's cross-attention) is split into (head × 256 keys)
// items instead, each read through the cache one item ahead, and their states combined.
// This translation unit alone is compiled for AVX512-BF16 and runs only where
// bf16AttentionVectorised() holds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "engines/compute/Attention.hpp"
#include "engines/compute/Simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")

namespace lark::engines::attention_bf16_avx512 {

namespace {

constexpr std::size_t kQueryBlock = 32;
constexpr std::size_t kKeyBlock = 128;
constexpr std::size_t kMaxPairs = 64;  // head width 128
constexpr std::size_t kRowGroup = 8;   // 16 accumulators of the 32 registers

inline __m512bh asPairs(__m512i v) { return (__m512bh)v; }

inline __mmask16 firstLanes(std::size_t n) { return n >= 16 ? __mmask16(0xffff) : __mmask16((1u << n) - 1); }

// One (head, query block) item. q, out: the block's first row at this head's columns; keys,
// values: this head's packed rows.
template <std::size_t R>
void attendBlock(const AttentionShape& shape, std::size_t query0, std::size_t rows, const std::uint16_t* q,
                 std::size_t qStride, const std::uint32_t* keys, std::size_t stride, const std::uint32_t* values,
                 std::uint16_t* out, std::size_t outStride) {
    const std::size_t d = shape.headWidth, pairs = d / 2;
    alignas(64) std::uint32_t qs[kQueryBlock * kMaxPairs];  // zero past `rows`
    alignas(64) float o[kQueryBlock * 2 * kMaxPairs];
    alignas(64) float s[kQueryBlock * kKeyBlock];                // scores, base 2
    alignas(64) std::uint32_t probabilities[kQueryBlock * kKeyBlock / 2];  // bf16 pairs
    float maxima[kQueryBlock], sums[kQueryBlock];
    const std::size_t groups = (rows + R - 1) / R;
    const std::size_t padded = groups * R;
    for (std::size_t r = 0; r < padded; ++r) {
        if (r < rows)
            std::memcpy(qs + r * pairs, q + r * qStride, pairs * sizeof(std::uint32_t));
        else
            std::fill(qs + r * pairs, qs + (r + 1) * pairs, 0u);
        std::fill(o + r * d, o + (r + 1) * d, 0.0f);
        maxima[r] = -std::numeric_limits<float>::infinity();
        sums[r] = 0.0f;
    }
    const __m512 scale = _mm512_set1_ps(shape.scale * 1.44269504088896341f);  // e^x = 2^(x·log2 e)
    const std::size_t seen =
        shape.causal ? std::min(shape.keys, shape.queryOffset + query0 + rows) : shape.keys;
    for (std::size_t key0 = 0; key0 < seen; key0 += kKeyBlock) {
        const std::size_t blockKeys = std::min(kKeyBlock, seen - key0);
        // scores = q · Kᵀ · scale · log2 e, R rows × 32 keys at a time
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint32_t* qg = qs + g * R * pairs;
            for (std::size_t j = 0; j < blockKeys; j += 32) {
                __m512 acc[R][2];
                for (auto& row : acc) row[0] = row[1] = _mm512_setzero_ps();
                const std::uint32_t* k = keys + key0 + j;
                for (std::size_t c = 0; c < pairs; ++c) {
                    const __m512bh k0 = asPairs(_mm512_loadu_si512(k + c * stride));
                    const __m512bh k1 = asPairs(_mm512_loadu_si512(k + c * stride + 16));
                    for (std::size_t r = 0; r < R; ++r) {
                        const __m512bh b = asPairs(_mm512_set1_epi32(int(qg[r * pairs + c])));
                        acc[r][0] = _mm512_dpbf16_ps(acc[r][0], b, k0);
                        acc[r][1] = _mm512_dpbf16_ps(acc[r][1], b, k1);
                    }
                }
                for (std::size_t r = 0; r < R; ++r) {
                    float* row = s + (g * R + r) * kKeyBlock + j;
                    _mm512_store_ps(row, _mm512_mul_ps(acc[r][0], scale));
                    _mm512_store_ps(row + 16, _mm512_mul_ps(acc[r][1], scale));
                }
            }
        }
        // the online softmax: scores -> bf16 probabilities against the running maximum; the
        // probabilities past the visible keys (up to the block's pairs) are zero
        const std::size_t width = (blockKeys + 15) / 16 * 16;
        for (std::size_t r = 0; r < padded; ++r) {
            const float* row = s + r * kKeyBlock;
            std::size_t visible = blockKeys;
            if (shape.causal) {
                const std::size_t position = shape.queryOffset + query0 + r;
                visible = position < key0 ? 0 : std::min(blockKeys, position + 1 - key0);
            }
            if (r >= rows) visible = 0;
            auto* p = reinterpret_cast<__m256i*>(probabilities + r * kKeyBlock / 2);
            if (visible == 0) {
                for (std::size_t m = 0; m < width; m += 16) _mm256_store_si256(p + m / 16, _mm256_setzero_si256());
                continue;
            }
            __m512 topv = _mm512_set1_ps(maxima[r]);
            for (std::size_t m = 0; m < visible; m += 16)
                topv = _mm512_mask_max_ps(topv, firstLanes(visible - m), topv, _mm512_load_ps(row + m));
            const float top = _mm512_reduce_max_ps(topv);
            const __m512 t = _mm512_set1_ps(top);
            __m512 total = _mm512_setzero_ps();
            for (std::size_t m = 0; m < width; m += 16) {
                const __mmask16 lanes = m < visible ? firstLanes(visible - m) : __mmask16(0);
                const __m512 e = _mm512_maskz_mov_ps(lanes, simd::exp2Softmax16(_mm512_sub_ps(_mm512_load_ps(row + m), t)));
                total = _mm512_add_ps(total, e);
                _mm256_store_si256(p + m / 16, (__m256i)_mm512_cvtneps_pbh(e));
            }
            const float correction = maxima[r] != top ? std::exp2(maxima[r] - top) : 1.0f;
            maxima[r] = top;
            sums[r] = sums[r] * correction + _mm512_reduce_add_ps(total);
            if (correction != 1.0f) {
                const __m512 cv = _mm512_set1_ps(correction);
                for (std::size_t c = 0; c < d; c += 16)
                    _mm512_store_ps(o + r * d + c, _mm512_mul_ps(_mm512_load_ps(o + r * d + c), cv));
            }
        }
        // o += p · V, R rows × 32 channels at a time, over the block's key pairs
        const std::size_t keyPairs = (blockKeys + 1) / 2;
        const std::uint32_t* block = values + key0 / 2 * d;
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint32_t* pg = probabilities + g * R * kKeyBlock / 2;
            for (std::size_t c = 0; c < d; c += 32) {
                float* og = o + g * R * d + c;
                __m512 acc[R][2];
                for (std::size_t r = 0; r < R; ++r) {
                    acc[r][0] = _mm512_load_ps(og + r * d);
                    acc[r][1] = _mm512_load_ps(og + r * d + 16);
                }
                const std::uint32_t* vr = block + c;
                for (std::size_t i = 0; i < keyPairs; ++i, vr += d) {
                    const __m512bh v0 = asPairs(_mm512_loadu_si512(vr));
                    const __m512bh v1 = asPairs(_mm512_loadu_si512(vr + 16));
                    for (std::size_t r = 0; r < R; ++r) {
                        const __m512bh b = asPairs(_mm512_set1_epi32(int(pg[r * kKeyBlock / 2 + i])));
                        acc[r][0] = _mm512_dpbf16_ps(acc[r][0], b, v0);
                        acc[r][1] = _mm512_dpbf16_ps(acc[r][1], b, v1);
                    }
                }
                for (std::size_t r = 0; r < R; ++r) {
                    _mm512_store_ps(og + r * d, acc[r][0]);
                    _mm512_store_ps(og + r * d + 16, acc[r][1]);
                }
            }
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const __m512 inverse = _mm512_set1_ps(sums[r] > 0.0f ? 1.0f / sums[r] : 0.0f);
        for (std::size_t c = 0; c < d; c += 16)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * outStride + c),
                                (__m256i)_mm512_cvtneps_pbh(_mm512_mul_ps(_mm512_load_ps(o + r * d + c), inverse)));
    }
}

// A single query's keys are split into items of this many (a multiple of the key block): the
// decoder's one query then gives every thread work, and each item's keys and values (64 KB at
// head width 64) are fetched ahead of their use.
constexpr std::size_t kKeyChunk = 256;

// One query of one head over the keys [key0, seen) (key0 a multiple of kKeyChunk, at most
// kKeyChunk keys): leaves the unnormalised output (fp32), the scores' maximum and the sum of
// their powers for the combination. N = headWidth / 16 output vectors; the products keep
// several independent sums, since a single query gives no rows to interleave.
template <std::size_t N>
void attendChunk(const AttentionShape& shape, const std::uint16_t* q, const std::uint32_t* keys, std::size_t stride,
                 const std::uint32_t* values, std::size_t key0, std::size_t seen, float* o, float& maximum,
                 float& sum) {
    constexpr std::size_t d = 16 * N, pairs = d / 2;
    constexpr std::size_t kSets = N <= 4 ? 16 / N : 2;  // independent sums of P·V per output vector
    const std::size_t count = seen - key0;
    alignas(64) float s[kKeyChunk];                         // scores, base 2
    alignas(64) std::uint32_t probabilities[kKeyChunk / 2];  // bf16 pairs
    alignas(64) std::uint32_t qs[pairs];
    std::memcpy(qs, q, sizeof qs);
    const __m512 scale = _mm512_set1_ps(shape.scale * 1.44269504088896341f);  // e^x = 2^(x·log2 e)
    const std::uint32_t* block = values + key0 / 2 * d;
    // scores = q · Kᵀ · scale · log2 e, 128 keys (eight sums) at a time; the words past the keys
    // up to the key stride are zero
    for (std::size_t j = 0; j < count; j += 128) {
        __m512 acc[8];
        for (auto& a : acc) a = _mm512_setzero_ps();
        const std::uint32_t* k = keys + key0 + j;
        for (std::size_t c = 0; c < pairs; ++c) {
            const __m512bh b = asPairs(_mm512_set1_epi32(int(qs[c])));
            for (std::size_t v = 0; v < 8; ++v)
                acc[v] = _mm512_dpbf16_ps(acc[v], b, asPairs(_mm512_loadu_si512(k + c * stride + 16 * v)));
        }
        for (std::size_t v = 0; v < 8; ++v) _mm512_store_ps(s + j + 16 * v, _mm512_mul_ps(acc[v], scale));
    }
    __m512 topv = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (std::size_t m = 0; m < count; m += 16)
        topv = _mm512_mask_max_ps(topv, firstLanes(count - m), topv, _mm512_load_ps(s + m));
    const float top = _mm512_reduce_max_ps(topv);
    const __m512 t = _mm512_set1_ps(top);
    __m512 total = _mm512_setzero_ps();
    const std::size_t width = (count + 15) / 16 * 16;  // the probabilities past the keys are zero
    for (std::size_t m = 0; m < width; m += 16) {
        const __m512 e = _mm512_maskz_mov_ps(firstLanes(count - m), simd::exp2Softmax16(_mm512_sub_ps(_mm512_load_ps(s + m), t)));
        total = _mm512_add_ps(total, e);
        _mm256_store_si256(reinterpret_cast<__m256i*>(probabilities + m / 2), (__m256i)_mm512_cvtneps_pbh(e));
    }
    // o = p · V over the chunk's key pairs, kSets pairs at a time into separate sums
    __m512 acc[kSets][N];
    for (auto& set : acc)
        for (auto& a : set) a = _mm512_setzero_ps();
    const std::size_t keyPairs = (count + 1) / 2;
    std::size_t i = 0;
    for (; i + kSets <= keyPairs; i += kSets)
        for (std::size_t u = 0; u < kSets; ++u) {
            const __m512bh b = asPairs(_mm512_set1_epi32(int(probabilities[i + u])));
            const std::uint32_t* vr = block + (i + u) * d;
            for (std::size_t v = 0; v < N; ++v)
                acc[u][v] = _mm512_dpbf16_ps(acc[u][v], b, asPairs(_mm512_loadu_si512(vr + 16 * v)));
        }
    for (; i < keyPairs; ++i) {
        const __m512bh b = asPairs(_mm512_set1_epi32(int(probabilities[i])));
        for (std::size_t v = 0; v < N; ++v)
            acc[0][v] = _mm512_dpbf16_ps(acc[0][v], b, asPairs(_mm512_loadu_si512(block + i * d + 16 * v)));
    }
    for (std::size_t v = 0; v < N; ++v) {
        __m512 r = acc[0][v];
        for (std::size_t u = 1; u < kSets; ++u) r = _mm512_add_ps(r, acc[u][v]);
        _mm512_storeu_ps(o + 16 * v, r);
    }
    maximum = top;
    sum = _mm512_reduce_add_ps(total);
}

// Fetches the keys and values attendChunk reads into the cache.
void prefetchChunk(std::size_t d, const std::uint32_t* keys, std::size_t stride, const std::uint32_t* values,
                   std::size_t key0, std::size_t count) {
    for (std::size_t p = 0; p < d / 2; ++p)
        for (std::size_t line = 0; line < count * 4; line += 64)
            _mm_prefetch(reinterpret_cast<const char*>(keys + p * stride + key0) + line, _MM_HINT_T0);
    const auto* block = reinterpret_cast<const char*>(values + key0 / 2 * d);
    for (std::size_t line = 0; line < (count + 1) / 2 * d * 4; line += 64) _mm_prefetch(block + line, _MM_HINT_T0);
}

// One query: (head × chunk of keys) items, each thread given a run of them, which it fetches one
// item ahead (the products wait on nothing but the cache), then per head the chunks' states
// combined.
void attendOne(ComputePool& pool, const AttentionShape& shape, const std::uint16_t* q, const std::uint32_t* keys,
               const std::uint32_t* values, std::uint16_t* out) {
    const std::size_t d = shape.headWidth, stride = keyStride(shape.keys);
    const std::size_t seen = shape.causal ? std::min(shape.keys, shape.queryOffset + 1) : shape.keys;
    const std::size_t chunks = (seen + kKeyChunk - 1) / kKeyChunk;
    const std::size_t size = d + 2;  // a state: o, its maximum and sum
    thread_local std::vector<float> state;
    state.resize(shape.heads * chunks * size);
    float* states = state.data();
    const auto chunk = d == 32 ? attendChunk<2> : d == 64 ? attendChunk<4> : d == 96 ? attendChunk<6> : attendChunk<8>;
    // two runs a thread, so that a thread that joins late holds up no more than half a share
    const std::size_t items = shape.heads * chunks, runs = std::min<std::size_t>(items, 2 * pool.threads());
    const auto headKeys = [&](std::size_t item) { return keys + item / chunks * d / 2 * stride; };
    const auto headValues = [&](std::size_t item) { return values + item / chunks * (stride / 2) * d; };
    const auto firstKey = [&](std::size_t item) { return item % chunks * kKeyChunk; };
    const auto fetch = [&](std::size_t item) {
        const std::size_t key0 = firstKey(item);
        prefetchChunk(d, headKeys(item), stride, headValues(item), key0, std::min(seen, key0 + kKeyChunk) - key0);
    };
    pool.parallelFor(runs, 1, [&](std::size_t run, std::size_t) {
        const std::size_t begin = run * items / runs, end = (run + 1) * items / runs;
        fetch(begin);
        for (std::size_t item = begin; item < end; ++item) {
            if (item + 1 < end) fetch(item + 1);
            const std::size_t key0 = firstKey(item);
            float* at = states + item * size;
            chunk(shape, q + item / chunks * d, headKeys(item), stride, headValues(item), key0,
                  std::min(seen, key0 + kKeyChunk), at, at[d], at[d + 1]);
        }
    });
    for (std::size_t h = 0; h < shape.heads; ++h) {
        const float* first = states + h * chunks * size;
        float top = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < chunks; ++c) top = std::max(top, first[c * size + d]);
        float total = 0.0f;
        __m512 o[8];
        for (auto& v : o) v = _mm512_setzero_ps();
        for (std::size_t c = 0; c < chunks; ++c) {
            const float* st = first + c * size;
            const float weight = std::exp2(st[d] - top);
            total += st[d + 1] * weight;
            const __m512 w = _mm512_set1_ps(weight);
            for (std::size_t v = 0; v < d / 16; ++v) o[v] = _mm512_fmadd_ps(_mm512_loadu_ps(st + 16 * v), w, o[v]);
        }
        const __m512 inverse = _mm512_set1_ps(total > 0.0f ? 1.0f / total : 0.0f);
        for (std::size_t v = 0; v < d / 16; ++v)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + h * d + 16 * v),
                                (__m256i)_mm512_cvtneps_pbh(_mm512_mul_ps(o[v], inverse)));
    }
}

}  // namespace

void attend(ComputePool& pool, const AttentionShape& shape, const std::uint16_t* q, std::size_t qStride,
            const std::uint32_t* keys, const std::uint32_t* values, std::uint16_t* out, std::size_t outStride) {
    const std::size_t blocks = (shape.queries + kQueryBlock - 1) / kQueryBlock;
    const std::size_t stride = keyStride(shape.keys);
    const std::size_t d = shape.headWidth;
    if (shape.queries == 1 && shape.keys > kKeyChunk) return attendOne(pool, shape, q, keys, values, out);
    pool.parallelFor(shape.heads * blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t h = item / blocks;
            const std::size_t query0 = (item % blocks) * kQueryBlock;
            const std::size_t rows = std::min(kQueryBlock, shape.queries - query0);
            const auto block = rows == 1 ? attendBlock<1> : attendBlock<kRowGroup>;
            block(shape, query0, rows, q + query0 * qStride + h * d, qStride, keys + h * d / 2 * stride, stride,
                  values + h * (stride / 2) * d, out + query0 * outStride + h * d, outStride);
        }
    });
}

}  // namespace lark::engines::attention_bf16_avx512
