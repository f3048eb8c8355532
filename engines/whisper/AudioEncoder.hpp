#pragma once
// Whisper's audio encoder: two convolutions with GELU (the second of stride 2, 3000 frames to
// 1500 positions), the positional embedding, pre-norm transformer layers, the final norm.
// Activations are sequence-major [positions][width], fp32.

#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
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

// x · Wᵀ + b for every row of x. With a stop flag, it is looked at between blocks of rows.
Activations apply(const Linear& linear, const Activations& x, ComputePool& pool, const StopFlag* stop = nullptr);
// Layer norm of every row (eps 1e-5).
Activations normalized(const Norm& norm, const Activations& x);
void addInPlace(Activations& x, const Activations& y);
// Multi-head attention of the queries over the keys and values (all [rows][width]), no mask.
// With a stop flag, it is looked at between heads.
Activations attend(const Activations& q, const Activations& k, const Activations& v, int heads, float scale,
                   ComputePool& pool, const StopFlag* stop = nullptr);

class AudioEncoder {
public:
    AudioEncoder(const WhisperModel& model, ComputePool& pool) : model_(model), pool_(pool) {}

    // The encoder output for the window's log-mel; checks the stop flag within every product
    // (between blocks of rows and between attention heads).
    Activations forward(const LogMel& mel, const StopFlag& stop) const;

private:
    const WhisperModel& model_;
    ComputePool& pool_;
};

}  // namespace lark::engines::whisper
