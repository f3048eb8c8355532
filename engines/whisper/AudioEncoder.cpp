/*
 * Runs a log-mel window through two convolutions, the positional add, the transformer layers and a
 * final norm. The convolutions are computed as matrix products over unfolded columns, and the
 * layers add their results in place to `x_`, the residual stream. The first pass allocates buffers
 * for the full window, and shorter passes use the front of them. Which bf16 buffers are non-empty
 * then selects the path through forward(). Passes share these buffers and the returned output, so
 * one encoder runs one pass at a time.
 */
#include "engines/whisper/AudioEncoder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "engines/compute/Attention.hpp"
#include "engines/compute/Convert.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/RowKernels.hpp"

namespace lark::engines::whisper {

namespace {

constexpr float normEpsilon = 1e-5f;
constexpr std::size_t samplesPerPosition = 320;  // 16 kHz, 10 ms a frame, two frames a position
constexpr std::size_t liveMargin = 50;           // positions: 1 s
constexpr std::size_t liveRounding = 64;

// The columns of a convolution of kernel 3 and padding 1 as a product: each output position's
// row holds the three taps of every input channel (channel major, tap minor, as the weight
// stores them). Input frames at `length` and beyond are the zero padding. T: fp32, or bf16 bits.
template <class T>
void unfold(const T* input, std::size_t length, std::size_t channels, std::size_t stride, std::size_t outputs,
            T* columns, ComputePool& pool) {
    // Tasks write separate rows of `columns`, so they need no locking.
    pool.parallelFor(outputs, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            T* row = columns + t * channels * 3;
            for (std::size_t tap = 0; tap < 3; ++tap) {
                // The -1 is the left padding, hence the signed type. With stride 2, position 5
                // reads frames 9, 10 and 11, while position 0 reads -1, 0 and 1, the first of them
                // as zeros.
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(t * stride + tap) - 1;
                const bool inside = at >= 0 && at < static_cast<std::ptrdiff_t>(length);
                const T* source = inside ? input + static_cast<std::size_t>(at) * channels : nullptr;
                for (std::size_t c = 0; c < channels; ++c) row[c * 3 + tap] = inside ? source[c] : T{0};
            }
        }
    });
}

// Logs the attention's precision when it first runs and whenever it changes (a forced path).
void logAttentionPrecision(bool bf16) {
    // Shared by the encoders of the process. The initial -1 equals neither state, so the first
    // call logs, and exchange() lets just one of several threads report a change.
    static std::atomic<int> logged{-1};
    if (logged.exchange(bf16 ? 1 : 0) != (bf16 ? 1 : 0))
        std::fprintf(stderr, "engines: speech encoder attention in %s\n",
                     bf16 ? "bf16 (AVX512-BF16)" : "fp32");
}

}  // namespace

// One second, 16000 samples, covers 50 positions; the margin makes 100, and rounding gives 128. A
// full 30 s comes to 1600 and is cut to 1500.
std::size_t livePositions(std::size_t samples) {
    const std::size_t covered = (samples + samplesPerPosition - 1) / samplesPerPosition + liveMargin;
    const std::size_t rounded = (covered + liveRounding - 1) / liveRounding * liveRounding;
    return std::min<std::size_t>(rounded, WhisperGeometry::encoderPositions);
}

// Sizes the buffers for the full window, whatever the first pass asks for. conv1's precision
// stands for that of the other weights here.
void AudioEncoder::allocate() {
    const auto d = static_cast<std::size_t>(model_.geometry().width);
    const auto f = static_cast<std::size_t>(model_.geometry().ffnWidth);
    const std::size_t t = WhisperGeometry::encoderPositions;
    const std::size_t frames = WhisperGeometry::frames;
    auto& b = buffers_;
    const bool bf16 = model_.prepared().conv1.precision() == MatmulPrecision::BF16;
    // One buffer serves the columns of both convolutions in turn, so it takes the larger of the
    // two sizes.
    if (!bf16) b.columns.resize(std::max(frames * WhisperGeometry::melBins * 3, t * d * 3));
    // The first convolution's output (fp32 weights), the MLP's hidden rows (fp32 weights).
    if (!bf16) b.wide.resize(std::max(frames * d, t * f));
    // A row holds Q, K and V side by side, `d` values each, hence the stride of 3 * d used in
    // forward().
    b.qkv.resize(t * 3 * d);
    b.keys.assign(d * keyStride(t), 0.0f);
    b.attended.resize(t * d);
    b.normed.resize(t * d);
    if (bf16) {
        b.mel16.resize(frames * WhisperGeometry::melBins);
        b.columns16.resize(std::max(frames * WhisperGeometry::melBins * 3, t * d * 3));
        b.wide16.resize(frames * d);
        b.normed16.resize(t * d);
        b.hidden16.resize(t * f);
        // These stay empty on a CPU without AVX512-BF16, which forward() reads as a sign to run
        // attention in fp32.
        if (cpuFeatures().avx512Bf16) {
            const AttentionShape full{.heads = static_cast<std::size_t>(model_.geometry().heads),
                                      .headWidth = d / static_cast<std::size_t>(model_.geometry().heads),
                                      .queries = t,
                                      .keys = t};
            b.qkv16.resize(t * 3 * d);
            b.attended16.resize(t * d);
            b.keys16.resize(packedBf16Words(full));
            b.values16.resize(packedBf16Words(full));
        }
    }
    // forward() takes a non-empty `x_` as proof that the buffers exist, so it is set after them.
    x_ = Activations(t, d);
    output_ = Activations(t, d);
}

// Returns a reference to `output_`, which the next pass overwrites. A stop or a bad argument
// throws; a stop may leave `x_` half updated, which does no harm because conv2 writes it afresh in
// the next pass.
const Activations& AudioEncoder::forward(const LogMel& mel, const StopFlag& stop, std::size_t positions) {
    const auto& w = model_.encoder();
    const auto& p = model_.prepared();
    const auto& g = model_.geometry();
    const auto d = static_cast<std::size_t>(g.width);
    const auto f = static_cast<std::size_t>(g.ffnWidth);
    if (positions == 0 || positions > WhisperGeometry::encoderPositions)
        throw EngineError("the encoder encodes 1 to 1500 positions, not " + std::to_string(positions));
    // The whole window is required even when a live pass reads just its first frames.
    if (mel.values.size() < WhisperGeometry::frames * WhisperGeometry::melBins)
        throw EngineError("the encoder needs a whole window's log-mel");
    if (x_.values.empty()) allocate();
    auto& b = buffers_;
    const std::size_t t = positions;
    const std::size_t frames = 2 * t;

    // With times given: the time since the last mark goes to `part`.
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = times_ ? Clock::now() : Clock::time_point{};
    const auto mark = [&](EncoderPart part) {
        if (!times_) return;
        const Clock::time_point now = Clock::now();
        times_->seconds[std::size_t(part)] += std::chrono::duration<double>(now - last).count();
        last = now;
    };

    stop.throwIfSet();
    // Only the row count changes; the storage keeps its full size.
    x_.rows = t;
    constexpr std::size_t bins = WhisperGeometry::melBins;
    if (!b.mel16.empty()) {
        // With bf16 weights the front end runs in bf16 from the log-mel on: its columns are
        // copies, and conv1 hands conv2 its GELU in bf16, so neither product narrows its input.
        pool_.parallelFor(frames, 64, [&](std::size_t begin, std::size_t end) {
            fromFloat(mel.values.data() + begin * bins, b.mel16.data() + begin * bins, DType::BF16, (end - begin) * bins);
        });
        // Passing `frames` as the length makes the frame after the last one zero padding, even if
        // the log-mel has values there. That is what makes a short pass equal to a run on
        // shortened input.
        unfold(b.mel16.data(), frames, bins, 1, frames, b.columns16.data(), pool_);
        p.conv1.apply(pool_, frames, b.columns16.data(), bins * 3, b.wide16.data(), d, {.gelu = true});
        mark(EncoderPart::Conv1);
        stop.throwIfSet();
        // conv1 has finished with `columns16` by now, so conv2's columns may overwrite it.
        unfold(b.wide16.data(), frames, d, 2, t, b.columns16.data(), pool_);  // 2t frames -> t positions
        p.conv2.apply(pool_, t, b.columns16.data(), d * 3, x_.values.data(), d, {.gelu = true});
    } else {
        unfold(mel.values.data(), frames, bins, 1, frames, b.columns.data(), pool_);
        p.conv1.apply(pool_, frames, b.columns.data(), bins * 3, b.wide.data(), d, {.gelu = true});
        mark(EncoderPart::Conv1);
        stop.throwIfSet();
        unfold(b.wide.data(), frames, d, 2, t, b.columns.data(), pool_);  // 2t frames -> t positions
        // Without accumulate this overwrites `x_`, which starts the residual stream anew.
        p.conv2.apply(pool_, t, b.columns.data(), d * 3, x_.values.data(), d, {.gelu = true});
    }
    mark(EncoderPart::Conv2);
    addRows(pool_, t, x_.values.data(), d, w.positions.data(), d, d);
    mark(EncoderPart::Positions);

    // The scale is a placeholder here; the loop sets it from the layer.
    const AttentionShape shape{.heads = static_cast<std::size_t>(g.heads),
                               .headWidth = d / static_cast<std::size_t>(g.heads),
                               .queries = t,
                               .keys = t,
                               .scale = 1.0f};
    // With bf16 weights the norms write bf16 and fc1 its GELU in bf16: the products' inputs
    // need no narrowing pass of their own.
    const bool bf16 = !b.normed16.empty();
    // Where the bf16 attention has its vector body, Q, K and V come out of their product in bf16
    // and attention hands the out product its input in bf16 too.
    const bool bf16Attention = !b.qkv16.empty() && bf16AttentionVectorised();
    logAttentionPrecision(bf16Attention);
    // Writes the normed copy to one of two buffers and leaves `x_` as it is, since the layer's
    // result is added to it later.
    const auto normalize = [&](const Norm& norm) {
        if (bf16)
            layerNormRowsBf16(pool_, t, x_.values.data(), d, b.normed16.data(), d, d, norm.gamma.data(),
                              norm.beta.data(), normEpsilon);
        else
            layerNormRows(pool_, t, x_.values.data(), d, b.normed.data(), d, d, norm.gamma.data(), norm.beta.data(),
                          normEpsilon);
    };
    // Serves the fp32 attention, which also runs with bf16 weights when the CPU or a forced path
    // rules out the bf16 kernel. The input is then bf16 and the result fp32.
    const auto fromNormed = [&](const PreparedMatmul& weight, float* c, std::size_t ldc) {
        if (bf16)
            weight.apply(pool_, t, b.normed16.data(), d, c, ldc);
        else
            weight.apply(pool_, t, b.normed.data(), d, c, ldc);
    };
    for (std::size_t i = 0; i < w.layers.size(); ++i) {
        const auto& layer = w.layers[i];
        const auto& prepared = p.encoder[i];
        AttentionShape s = shape;
        s.scale = layer.attention.scale;
        stop.throwIfSet();
        normalize(layer.attentionNorm);
        mark(EncoderPart::Norms);
        if (bf16Attention) {
            prepared.queryKeyValue.apply(pool_, t, b.normed16.data(), d, b.qkv16.data(), 3 * d);
            mark(EncoderPart::QueryKeyValue);
            stop.throwIfSet();
            // K starts `d` values into a row and V 2 * d, so the stride stays that of the whole
            // row.
            packKeysBf16(pool_, b.qkv16.data() + d, 3 * d, s, b.keys16.data());
            packValuesBf16(pool_, b.qkv16.data() + 2 * d, 3 * d, s, b.values16.data());
            mark(EncoderPart::KeyLayout);
            attentionBf16(pool_, s, b.qkv16.data(), 3 * d, b.keys16.data(), b.values16.data(), b.attended16.data(), d);
            mark(EncoderPart::Attention);
            stop.throwIfSet();
            // accumulate adds the product to `x_`, which is the layer's residual connection.
            prepared.out.apply(pool_, t, b.attended16.data(), d, x_.values.data(), d, {.accumulate = true});
        } else {
            fromNormed(prepared.queryKeyValue, b.qkv.data(), 3 * d);
            mark(EncoderPart::QueryKeyValue);
            stop.throwIfSet();
            transposeKeys(pool_, b.qkv.data() + d, 3 * d, s, b.keys.data());
            mark(EncoderPart::KeyLayout);
            // Q and V are read in place from `qkv`; K alone has been laid out anew.
            attention(pool_, s, b.qkv.data(), 3 * d, b.keys.data(), b.qkv.data() + 2 * d, 3 * d, b.attended.data(), d);
            mark(EncoderPart::Attention);
            stop.throwIfSet();
            prepared.out.apply(pool_, t, b.attended.data(), d, x_.values.data(), d, {.accumulate = true});
        }
        mark(EncoderPart::Out);
        // Reuses the attention's normed buffer, which the Q, K, V product has already consumed.
        normalize(layer.mlpNorm);
        mark(EncoderPart::Norms);
        stop.throwIfSet();
        if (bf16) {
            prepared.fc1.apply(pool_, t, b.normed16.data(), d, b.hidden16.data(), f, {.gelu = true});
            mark(EncoderPart::Fc1);
            stop.throwIfSet();
            prepared.fc2.apply(pool_, t, b.hidden16.data(), f, x_.values.data(), d, {.accumulate = true});
        } else {
            // The hidden rows go into `wide`, free since conv2 consumed conv1's output. allocate()
            // sizes it for the larger of the two uses.
            prepared.fc1.apply(pool_, t, b.normed.data(), d, b.wide.data(), f, {.gelu = true});
            mark(EncoderPart::Fc1);
            stop.throwIfSet();
            prepared.fc2.apply(pool_, t, b.wide.data(), f, x_.values.data(), d, {.accumulate = true});
        }
        mark(EncoderPart::Fc2);
        if (observer_) observer_(i);
        // Restarts the clock so that the observer's time is not charged to the next layer's norms.
        last = times_ ? Clock::now() : last;
    }
    stop.throwIfSet();
    output_.rows = t;
    // Stays within the full-window allocation. The final norm writes here rather than into `x_`,
    // so a pass stopped earlier leaves the previous values untouched.
    output_.values.resize(t * d);
    layerNormRows(pool_, t, x_.values.data(), d, output_.values.data(), d, d, w.finalNorm.gamma.data(),
                  w.finalNorm.beta.data(), normEpsilon);
    mark(EncoderPart::FinalNorm);
    return output_;
}

}  // namespace lark::engines::whisper
