#include "engines/compute/Attention.hpp"

#include "engines/compute/EngineError.hpp"
#include "engines/compute/KernelPath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>
#include <string>

namespace lark::engines {

namespace attention_avx2 {
void attend(ComputePool&, const AttentionShape&, const float*, std::size_t, const float*, const float*, std::size_t,
            float*, std::size_t);
}
namespace attention_avx512 {
void attend(ComputePool&, const AttentionShape&, const float*, std::size_t, const float*, const float*, std::size_t,
            float*, std::size_t);
}

namespace attention_scalar {

#include "engines/compute/AttentionBody.hpp"

struct Scalar {
    using type = float;
    static constexpr std::size_t width = 1;
    static constexpr std::size_t rowGroup = 4;
    static float zero() { return 0.0f; }
    static float set1(float f) { return f; }
    static float load(const float* p) { return *p; }
    static void store(float* p, float v) { *p = v; }
    static float fma(float a, float b, float c) { return a * b + c; }
    static float add(float a, float b) { return a + b; }
    static float sub(float a, float b) { return a - b; }
    static float mul(float a, float b) { return a * b; }
    static float exp(float v) { return std::exp(v); }
    static float max(float a, float b) { return std::max(a, b); }
    static float reduceSum(float v) { return v; }
    static float reduceMax(float v) { return v; }
};

}  // namespace attention_scalar

std::size_t keyStride(std::size_t keys) {
    return (keys + attention_scalar::kKeyBlock - 1) / attention_scalar::kKeyBlock * attention_scalar::kKeyBlock;
}

void transposeKeys(ComputePool& pool, const float* k, std::size_t kStride, const AttentionShape& shape, float* kt) {
    const std::size_t stride = keyStride(shape.keys);
    const std::size_t channels = shape.heads * shape.headWidth;
    constexpr std::size_t tile = 32;  // keys × channels in tiles, so both sides stay in cache
    const std::size_t keyTiles = (shape.keys + tile - 1) / tile;
    pool.parallelFor(keyTiles, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t j0 = t * tile, j1 = std::min(shape.keys, j0 + tile);
            for (std::size_t c0 = 0; c0 < channels; c0 += tile)
                for (std::size_t c = c0; c < std::min(channels, c0 + tile); ++c)
                    for (std::size_t j = j0; j < j1; ++j) kt[c * stride + j] = k[j * kStride + c];
        }
    });
}

void attention(ComputePool& pool, const AttentionShape& shape, const float* q, std::size_t qStride, const float* kt,
               const float* v, std::size_t vStride, float* out, std::size_t outStride) {
    if (shape.headWidth == 0 || shape.headWidth % 32 != 0 || shape.headWidth > attention_scalar::kMaxHeadWidth)
        throw EngineError("attention: head width " + std::to_string(shape.headWidth) +
                          " is not a multiple of 32 up to 128");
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
