#include "engines/whisper/AudioEncoder.hpp"

#include <algorithm>

#include "engines/compute/Gemm.hpp"
#include "engines/compute/RowKernels.hpp"

namespace lark::engines::whisper {

namespace {

constexpr float normEpsilon = 1e-5f;

// A convolution of kernel 3 and padding 1 as a product: each output position's row holds the
// three taps of every input channel (channel major, tap minor, as the weight stores them).
Activations convolve(const Linear& conv, const float* input, std::size_t length, std::size_t channels,
                     std::size_t stride, ComputePool& pool, const StopFlag& stop) {
    const std::size_t outputs = (length + 2 - 3) / stride + 1;
    Activations columns(outputs, channels * 3);
    pool.parallelFor(outputs, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = columns.row(t);
            for (std::size_t tap = 0; tap < 3; ++tap) {
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(t * stride + tap) - 1;
                const bool inside = at >= 0 && at < static_cast<std::ptrdiff_t>(length);
                const float* source = inside ? input + static_cast<std::size_t>(at) * channels : nullptr;
                for (std::size_t c = 0; c < channels; ++c) row[c * 3 + tap] = inside ? source[c] : 0.0f;
            }
        }
    });
    Activations out = apply(conv, columns, pool, &stop);
    gelu(out.values.data(), out.values.size());
    return out;
}

}  // namespace

Activations apply(const Linear& linear, const Activations& x, ComputePool& pool, const StopFlag* stop) {
    Activations y(x.rows, linear.weight.dim(0));
    GemmOptions options;
    if (!linear.bias.empty()) options.bias = linear.bias.data();
    // With a stop flag, in blocks of rows, so that a stop takes effect within one block.
    const std::size_t block = stop ? 256 : x.rows;
    for (std::size_t row = 0; row < x.rows; row += block) {
        if (stop) stop->throwIfSet();
        gemm(pool, std::min(block, x.rows - row), x.row(row), x.width, linear.weight, y.row(row), y.width, options);
    }
    return y;
}

Activations normalized(const Norm& norm, const Activations& x) {
    Activations y(x.rows, x.width);
    for (std::size_t i = 0; i < x.rows; ++i) {
        layerNorm(x.row(i), y.row(i), x.width, norm.gamma.data(), norm.beta.data(), normEpsilon);
    }
    return y;
}

void addInPlace(Activations& x, const Activations& y) {
    for (std::size_t i = 0; i < x.values.size(); ++i) x.values[i] += y.values[i];
}

Activations attend(const Activations& q, const Activations& k, const Activations& v, int heads, float scale,
                   ComputePool& pool, const StopFlag* stop) {
    const std::size_t width = q.width;
    const std::size_t head = width / static_cast<std::size_t>(heads);
    Activations out(q.rows, width);
    std::vector<float> scores(q.rows * k.rows);
    for (int h = 0; h < heads; ++h) {
        if (stop) stop->throwIfSet();
        const std::size_t offset = static_cast<std::size_t>(h) * head;
        gemmF32(pool, q.rows, k.rows, head, q.values.data() + offset, width, k.values.data() + offset, width,
                Transpose::Yes, scores.data(), k.rows);
        pool.parallelFor(q.rows, 32, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                float* row = scores.data() + i * k.rows;
                for (std::size_t j = 0; j < k.rows; ++j) row[j] *= scale;
                softmax(row, k.rows);
            }
        });
        gemmF32(pool, q.rows, head, k.rows, scores.data(), k.rows, v.values.data() + offset, width, Transpose::No,
                out.values.data() + offset, width);
    }
    return out;
}

Activations AudioEncoder::forward(const LogMel& mel, const StopFlag& stop) const {
    const auto& w = model_.encoder();
    const auto& g = model_.geometry();
    const auto width = static_cast<std::size_t>(g.width);
    Activations x =
        convolve(w.conv1, mel.values.data(), WhisperGeometry::frames, WhisperGeometry::melBins, 1, pool_, stop);
    x = convolve(w.conv2, x.values.data(), WhisperGeometry::frames, width, 2, pool_, stop);  // 3000 -> 1500
    for (std::size_t i = 0; i < x.values.size(); ++i) x.values[i] += w.positions[i];
    // Every product looks at the stop flag between its blocks of rows and heads.
    for (const auto& layer : w.layers) {
        const Activations n = normalized(layer.attentionNorm, x);
        const auto& a = layer.attention;
        const Activations q = apply(a.query, n, pool_, &stop);
        const Activations k = apply(a.key, n, pool_, &stop);
        const Activations v = apply(a.value, n, pool_, &stop);
        addInPlace(x, apply(a.out, attend(q, k, v, g.heads, a.scale, pool_, &stop), pool_, &stop));
        Activations h = apply(layer.fc1, normalized(layer.mlpNorm, x), pool_, &stop);
        gelu(h.values.data(), h.values.size());
        addInPlace(x, apply(layer.fc2, h, pool_, &stop));
    }
    stop.throwIfSet();
    return normalized(w.finalNorm, x);
}

}  // namespace lark::engines::whisper
