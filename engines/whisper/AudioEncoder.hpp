#pragma once
// Whisper's audio encoder: two convolutions with GELU (the second of stride 2, two frames to one
// position), the positional embedding, pre-norm transformer layers, the final norm.
// Activations are sequence-major [positions][width], fp32.
//
// A full pass encodes the 30-s window's 1500 positions. A live pass encodes only the first
// `positions` (the audio heard so far plus a margin, see livePositions): the convolutions over
// the first 2·positions frames, the positional table sliced to match, attention over those
// positions alone — exactly the model run on the shortened input.
//
// Every product runs prepared (WhisperModel::prepared) with its bias, GELU and residual add
// fused; attention is one fused kernel (in bf16 where the weights are bf16 and the CPU has
// AVX512-BF16, else in fp32). The buffers are allocated once per encoder, at its first
// pass. The stop flag is looked at before every operation, so a stop ends a pass within one.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/HugePages.hpp"
#include "engines/whisper/LogMelSpectrogram.hpp"
#include "engines/whisper/WhisperModel.hpp"

namespace lark::engines::whisper {

// [positions][width], fp32.
struct Activations {
    std::size_t rows = 0;
    std::size_t width = 0;
    std::vector<float> values;
    Activations() = default;
    Activations(std::size_t r, std::size_t w) : rows(r), width(w), values(r * w) {}
    float* row(std::size_t i) { return values.data() + i * width; }
    const float* row(std::size_t i) const { return values.data() + i * width; }
};

// The positions a live pass over `samples` of audio encodes: the ones the audio covers plus a
// margin of 1 s, rounded up to a multiple of 64, at most the whole window.
std::size_t livePositions(std::size_t samples);

// The parts of a pass, in the order it runs them (the benchmark's breakdown): each convolution
// with its columns, the positional add, a layer's operations, the final norm.
enum class EncoderPart { Conv1, Conv2, Positions, Norms, QueryKeyValue, KeyLayout, Attention, Out, Fc1, Fc2,
                         FinalNorm, Count };
// Seconds spent in each part, summed over the passes run while the times are given.
struct EncoderTimes {
    std::array<double, std::size_t(EncoderPart::Count)> seconds{};
};

class AudioEncoder {
public:
    AudioEncoder(const WhisperModel& model, ComputePool& pool) : model_(model), pool_(pool) {}

    // The encoder output for the first `positions` of the window's log-mel (all 1500 by
    // default); valid until the next pass. Throws Stopped when the flag is set.
    const Activations& forward(const LogMel& mel, const StopFlag& stop,
                               std::size_t positions = WhisperGeometry::encoderPositions);
    // Called after each layer with its index (progress, and where a stop lands).
    void observeLayers(std::function<void(std::size_t layer)> observer) { observer_ = std::move(observer); }
    // With times given, every pass adds its parts' seconds to them (nullptr: no timing).
    void time(EncoderTimes* times) { times_ = times; }

private:
    // In 2 MB pages: attention reads each key's and value's row of Q, K, V a row apart.
    struct Buffers {
        HugePageVector<float> columns, wide, qkv, keys, attended, normed;
        // The bf16 front end (bf16 weights only): the log-mel, the columns, conv1's GELU.
        HugePageVector<std::uint16_t> mel16, columns16, wide16;
        HugePageVector<std::uint16_t> normed16, hidden16;  // bf16 inputs of the products (bf16 weights only)
        // The bf16 attention's Q, K, V rows, its output, and K and V packed (AVX512-BF16 only).
        HugePageVector<std::uint16_t> qkv16, attended16;
        HugePageVector<std::uint32_t> keys16, values16;
    };
    void allocate();

    const WhisperModel& model_;
    ComputePool& pool_;
    Buffers buffers_;
    Activations x_;       // the residual stream
    Activations output_;  // after the final norm
    std::function<void(std::size_t)> observer_;
    EncoderTimes* times_ = nullptr;
};

}  // namespace lark::engines::whisper
