/*
 * Lays out keys and values for the fp32 attention kernels, checks each request and sends it to the
 * widest body the current KernelPath allows. A caller packs once, with transposeKeys or with
 * packKeyValueBlocks, then runs attention or attentionOverBlocks with a matching shape, since head
 * width and key count fix the offsets. The scalar body is instantiated here from the shared
 * template, while the AVX bodies come from translation units with their own target. packKeysBf16
 * applies the same tiled transpose to the bf16 attention's keys.
 */
#include "engines/compute/Attention.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/KernelPath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>
#include <string>

namespace lark::engines {

namespace attention_avx2 {
// Defined in a translation unit built for AVX2, so a call is valid only after kernelPath() has
// been checked; the AVX-512 pair below follows the same rule.
void attend(ComputePool&, const AttentionShape&, const float*, std::size_t, const float*, const float*, std::size_t,
            float*, std::size_t);
void attendOverBlocks(ComputePool&, const AttentionShape&, const float*, const std::uint16_t*, float*);
}
namespace attention_avx512 {
void attend(ComputePool&, const AttentionShape&, const float*, std::size_t, const float*, const float*, std::size_t,
            float*, std::size_t);
void attendOverBlocks(ComputePool&, const AttentionShape&, const float*, const std::uint16_t*, float*);
}

namespace attention_scalar {

#include "engines/compute/AttentionBody.hpp"

// One-lane counterpart of the vector lane types: it offers the operations the shared body is
// written in, so the same template runs without SIMD. With a single lane both reductions return
// their argument.
struct Scalar {
    using type = float;
    static constexpr std::size_t width = 1;
    static constexpr std::size_t rowGroup = 4;
    static float zero() { return 0.0f; }
    static float set1(float f) { return f; }
    static float load(const float* p) { return *p; }
    static float loadHalf(const std::uint16_t* p) { return halfToFloat(*p); }
    static void store(float* p, float v) { *p = v; }
    // A plain product and sum may round twice where a hardware FMA rounds once, so scalar results
    // can differ from the vector bodies in the last bits.
    static float fma(float a, float b, float c) { return a * b + c; }
    static float add(float a, float b) { return a + b; }
    static float sub(float a, float b) { return a - b; }
    static float mul(float a, float b) { return a * b; }
    static float exp2(float v) { return std::exp2(v); }
    static float max(float a, float b) { return std::max(a, b); }
    static float reduceSum(float v) { return v; }
    static float reduceMax(float v) { return v; }
};

}  // namespace attention_scalar

// With blocks of 128 keys, 1500 keys give (1500 + 127) / 128 = 12 blocks and a stride of 1536; an
// exact multiple stays as it is and 0 gives 0.
std::size_t keyStride(std::size_t keys) {
    return (keys + attention_scalar::kKeyBlock - 1) / attention_scalar::kKeyBlock * attention_scalar::kKeyBlock;
}

namespace {

// out[c·stride + j] = element(j, c) for j < keys, c < columns, in tiles of keys × columns so that
// both sides stay in cache; the words from `keys` up to stride are zeroed when `zeroTail`.
template <class T, class Element>
void transposeInTiles(ComputePool& pool, std::size_t keys, std::size_t columns, std::size_t stride, bool zeroTail,
                      const Element& element, T* out) {
    constexpr std::size_t tile = 32;
    const std::size_t keyTiles = (keys + tile - 1) / tile;
    // Tasks are split by key range, so each writes its own columns of every output row and no two
    // touch the same element. 1500 keys make 47 tiles, the last covering keys 1472 to 1499.
    pool.parallelFor(keyTiles, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t j0 = t * tile, j1 = std::min(keys, j0 + tile);
            for (std::size_t c0 = 0; c0 < columns; c0 += tile)
                for (std::size_t c = c0; c < std::min(columns, c0 + tile); ++c)
                    for (std::size_t j = j0; j < j1; ++j) out[c * stride + j] = element(j, c);
            // Only the tile that ends at the last key clears the tail, so each row's tail is
            // written once, by one task.
            if (zeroTail && j1 == keys)
                for (std::size_t c = 0; c < columns; ++c) std::fill(out + c * stride + j1, out + (c + 1) * stride, T{});
        }
    });
}

}  // namespace

void transposeKeys(ComputePool& pool, const float* k, std::size_t kStride, const AttentionShape& shape, float* kt) {
    // The tail of each row is left untouched (zeroTail is false), so the buffer's padding must
    // already hold finite values.
    transposeInTiles(
        pool, shape.keys, shape.heads * shape.headWidth, keyStride(shape.keys), false,
        [&](std::size_t j, std::size_t c) { return k[j * kStride + c]; }, kt);
}

void packKeysBf16(ComputePool& pool, const std::uint16_t* k, std::size_t kStride, const AttentionShape& shape,
                  std::uint32_t* keys) {
    transposeInTiles(
        pool, shape.keys, shape.heads * shape.headWidth / 2, keyStride(shape.keys), true,
        [&](std::size_t j, std::size_t w) {
            std::uint32_t pair;  // channels 2w and 2w + 1, the even one in the lower half
            // The source is only guaranteed 2-byte alignment, so the two halves are copied rather
            // than read through a 32-bit pointer.
            std::memcpy(&pair, k + j * kStride + 2 * w, sizeof pair);
            return pair;
        },
        keys);
}

namespace {

void requireHeadWidth(const AttentionShape& shape) {
    // Zero needs its own test because 0 % 32 is 0; the widths that pass are 32, 64, 96 and 128.
    if (shape.headWidth == 0 || shape.headWidth % 32 != 0 || shape.headWidth > attention_scalar::kMaxHeadWidth)
        throw EngineError("attention: head width " + std::to_string(shape.headWidth) +
                          " is not a multiple of 32 up to 128");
}

}  // namespace

std::size_t keyValueBlockHalves(const AttentionShape& shape) {
    constexpr std::size_t chunk = attention_scalar::kKeyChunk;
    return shape.heads * (shape.keys + chunk - 1) / chunk * 2 * shape.headWidth * chunk;
}

void packKeyValueBlocks(ComputePool& pool, const float* k, std::size_t kStride, const float* v, std::size_t vStride,
                        const AttentionShape& shape, std::uint16_t* blocks) {
    constexpr std::size_t chunk = attention_scalar::kKeyChunk;
    const std::size_t d = shape.headWidth, chunks = (shape.keys + chunk - 1) / chunk;
    pool.parallelFor(shape.heads * chunks, 1, [&](std::size_t begin, std::size_t end) {
        float row[chunk] = {};  // one channel of the chunk's keys, zero past them
        for (std::size_t item = begin; item < end; ++item) {
            // Items run through all chunks of one head before the next head. With 1500 keys there
            // are 6 chunks, so item 13 is head 2, chunk 1, starting at key 256; item 5 is a last
            // chunk with 1500 - 1280 = 220 keys.
            const std::size_t h = item / chunks, j0 = item % chunks * chunk, keys = std::min(chunk, shape.keys - j0);
            std::uint16_t* kt = blocks + item * 2 * d * chunk;
            std::uint16_t* vs = kt + d * chunk;
            for (std::size_t c = 0; c < d; ++c) {
                for (std::size_t j = 0; j < keys; ++j) row[j] = k[(j0 + j) * kStride + h * d + c];
                // The row buffer is reused between items, so a short chunk that follows a full one
                // would otherwise pack the earlier chunk's keys into its padding.
                std::fill(row + keys, row + chunk, 0.0f);
                fromFloat(row, kt + c * chunk, DType::F16, chunk);
            }
            for (std::size_t j = 0; j < keys; ++j) fromFloat(v + (j0 + j) * vStride + h * d, vs + j * d, DType::F16, d);
            std::fill(vs + keys * d, vs + chunk * d, std::uint16_t{0});
        }
    });
}

void attentionOverBlocks(ComputePool& pool, const AttentionShape& shape, const float* q, const std::uint16_t* blocks,
                         float* out) {
    requireHeadWidth(shape);
    // No strides are passed because q and out are each a single row of all heads, which is why
    // more than one query is refused.
    if (shape.queries != 1 || shape.causal)
        throw EngineError("attention over key-value blocks: one query that sees every key, not " +
                          std::to_string(shape.queries) + (shape.causal ? " under a mask" : ""));
    if (shape.heads == 0) return;
    if (shape.keys == 0) throw EngineError("attention: no keys to attend to");
    // The tests rely on KernelPath being ordered by capability: the AVX-512 path also satisfies
    // the AVX2 test, so it has to be tried first.
    if (kernelPath() >= KernelPath::Avx512)
        attention_avx512::attendOverBlocks(pool, shape, q, blocks, out);
    else if (kernelPath() >= KernelPath::Avx2)
        attention_avx2::attendOverBlocks(pool, shape, q, blocks, out);
    else
        attention_scalar::attendOneOverBlocks<attention_scalar::Scalar>(pool, shape, q, blocks, out);
}

void attention(ComputePool& pool, const AttentionShape& shape, const float* q, std::size_t qStride, const float* kt,
               const float* v, std::size_t vStride, float* out, std::size_t outStride) {
    requireHeadWidth(shape);
    // An empty request returns before the key check, so zero queries with zero keys is a no-op,
    // while real queries with no keys throw, as a softmax over nothing has no weights.
    if (shape.queries == 0 || shape.heads == 0) return;
    if (shape.keys == 0) throw EngineError("attention: no keys to attend to");
    if (kernelPath() >= KernelPath::Avx512)
        attention_avx512::attend(pool, shape, q, qStride, kt, v, vStride, out, outStride);
    else if (kernelPath() >= KernelPath::Avx2)
        attention_avx2::attend(pool, shape, q, qStride, kt, v, vStride, out, outStride);
    else
        attention_scalar::attendAll<attention_scalar::Scalar>(pool, shape, q, qStride, kt, v, vStride, out, outStride);
}

}  // namespace lark::engines
