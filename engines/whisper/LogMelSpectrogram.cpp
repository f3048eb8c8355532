#include "engines/whisper/LogMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

#include "engines/compute/Gemm.hpp"

namespace lark::engines::whisper {

namespace {
constexpr std::size_t fftSize = 400;
constexpr std::size_t hop = 160;
constexpr std::size_t bins = 201;
constexpr std::size_t pad = fftSize / 2;
}  // namespace

LogMel logMelSpectrogram(const MelWeights& weights, std::span<const float> samples, ComputePool& pool) {
    using G = WhisperGeometry;
    const std::size_t n = G::windowSamples;
    std::vector<float> padded(n + 2 * pad, 0.0f);
    const std::size_t kept = std::min(samples.size(), n);
    std::copy_n(samples.begin(), kept, padded.begin() + pad);
    for (std::size_t i = 1; i <= pad; ++i) {  // reflection without repeating the edge sample
        padded[pad - i] = padded[pad + i];
        padded[pad + n - 1 + i] = padded[pad + n - 1 - i];
    }

    const std::size_t frames = n / hop + 1;  // 3001
    std::vector<float> framed(frames * fftSize);
    for (std::size_t f = 0; f < frames; ++f) {
        std::copy_n(padded.begin() + f * hop, fftSize, framed.begin() + f * fftSize);
    }
    std::vector<float> re(frames * bins), im(frames * bins);
    gemm(pool, frames, framed.data(), fftSize, weights.dftReal, re.data(), bins);
    gemm(pool, frames, framed.data(), fftSize, weights.dftImag, im.data(), bins);
    for (std::size_t i = 0; i < re.size(); ++i) re[i] = re[i] * re[i] + im[i] * im[i];

    LogMel mel;
    mel.values.resize(G::frames * G::melBins);
    gemm(pool, G::frames, re.data(), bins, weights.filters, mel.values.data(), G::melBins);  // the last frame dropped
    float top = -INFINITY;
    for (auto& x : mel.values) {
        x = std::log10(x + weights.epsilon);
        top = std::max(top, x);
    }
    for (auto& x : mel.values) x = (std::max(x, top - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

}  // namespace lark::engines::whisper
