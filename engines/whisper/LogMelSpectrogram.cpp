/*
 * Turns audio samples into normalised log-mel values, one whole-window buffer per step: padding,
 * overlapping frames, DFT, power, mel filters, logarithm, clamp. The two matrix products come
 * prepared with the model, and the pool splits the loops between them. Buffers are frame-major, so
 * a range of frames is one contiguous piece that a thread fills without locks.
 */
#include "engines/whisper/LogMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

#include "engines/compute/PreparedMatmul.hpp"

namespace lark::engines::whisper {

namespace {
constexpr std::size_t fftSize = 400;
constexpr std::size_t hop = 160;
constexpr std::size_t bins = 201;
constexpr std::size_t pad = fftSize / 2;
}  // namespace

LogMel logMelSpectrogram(const WhisperModel& model, std::span<const float> samples, ComputePool& pool) {
    using G = WhisperGeometry;
    const auto& weights = model.mel();
    const auto& prepared = model.prepared();
    const std::size_t n = G::windowSamples;
    std::vector<float> padded(n + 2 * pad, 0.0f);
    const std::size_t kept = std::min(samples.size(), n);
    std::copy_n(samples.begin(), kept, padded.begin() + pad);
    // For i = 1, padded[201] goes to padded[199]; the right edge mirrors the zero fill when the
    // samples run well short of the window.
    for (std::size_t i = 1; i <= pad; ++i) {  // reflection without repeating the edge sample
        padded[pad - i] = padded[pad + i];
        padded[pad + n - 1 + i] = padded[pad + n - 1 - i];
    }

    const std::size_t frames = G::frames;  // the 3001st frame is dropped before the filters
    std::vector<float> framed(frames * fftSize);
    pool.parallelFor(frames, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = begin; f < end; ++f)
            std::copy_n(padded.begin() + std::ptrdiff_t(f * hop), fftSize, framed.begin() + std::ptrdiff_t(f * fftSize));
    });
    std::vector<float> spectrum(frames * 2 * bins), power(frames * bins);
    prepared.dft.apply(pool, frames, framed.data(), fftSize, spectrum.data(), 2 * bins);
    pool.parallelFor(frames, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = begin; f < end; ++f) {
            // A spectrum row holds 201 real parts, then 201 imaginary parts.
            const float* re = spectrum.data() + f * 2 * bins;
            const float* im = re + bins;
            for (std::size_t b = 0; b < bins; ++b) power[f * bins + b] = re[b] * re[b] + im[b] * im[b];
        }
    });

    LogMel mel;
    mel.values.resize(G::frames * G::melBins);
    prepared.filters.apply(pool, G::frames, power.data(), bins, mel.values.data(), G::melBins);
    const std::size_t chunk = 64 * G::melBins;
    const std::size_t chunks = (mel.values.size() + chunk - 1) / chunk;
    // One maximum per chunk of 64 frames, so threads share no running maximum.
    std::vector<float> tops(chunks, -INFINITY);
    pool.parallelFor(chunks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            for (std::size_t i = c * chunk; i < std::min(mel.values.size(), (c + 1) * chunk); ++i) {
                float& x = mel.values[i];
                // Epsilon keeps a filter output of zero away from log10(0), which is minus
                // infinity.
                x = std::log10(x + weights.epsilon);
                tops[c] = std::max(tops[c], x);
            }
    });
    const float top = *std::max_element(tops.begin(), tops.end());
    // The clamp needs the maximum of the whole window, hence the second pass: with top = 1, a
    // value of -9 is raised to -7 and becomes -0.75.
    for (auto& x : mel.values) x = (std::max(x, top - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

}  // namespace lark::engines::whisper
