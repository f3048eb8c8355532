#pragma once
// The log-mel spectrogram of one 30-second window, exactly as the installed MelSpectrogram
// program computes it, from its own DFT and filter weights: the window zero-padded or cut to
// 480,000 samples, reflect-padded by 200 on each side, 3001 frames of 400 samples at hop 160
// through the two DFT matrices, power, the last frame dropped, the mel filters, + ε (the program's
// own, 2^-24), log10, the window-wide clamp at max − 8, then (x + 4) / 4.

#include <span>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/whisper/WhisperModel.hpp"

namespace lark::engines::whisper {

// [3000 frames][128 mel bins], frame-major.
struct LogMel {
    std::vector<float> values;
    float at(std::size_t bin, std::size_t frame) const { return values[frame * WhisperGeometry::melBins + bin]; }
};

// Through the model's prepared DFT and filter products.
LogMel logMelSpectrogram(const WhisperModel& model, std::span<const float> samples, ComputePool& pool);

}  // namespace lark::engines::whisper
