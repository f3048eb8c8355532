/*
 * Turns samples into a transcript by taking one window at a time through the log-mel, the encoder
 * and the decoder. A window's encoding goes to decoder_.listen before decodeWindow runs on that
 * decoder. The by-value options carry the language from one window to the next.
 */
#include "engines/whisper/WhisperTranscriber.hpp"

#include <algorithm>
#include <string>

#include "engines/compute/FiniteCheck.hpp"

#include "engines/whisper/AudioEncoder.hpp"
#include "engines/whisper/LogMelSpectrogram.hpp"
#include "engines/whisper/TextDecoder.hpp"

namespace lark::engines::whisper {

Transcript WhisperTranscriber::transcribe(std::span<const float> samples, DecodingOptions options,
                                          const StopFlag& stop, Pass pass) {
    // Checked over the whole input first, so a NaN near the end fails before any window is
    // computed.
    if (const auto bad = firstNonFinite(samples)) {
        throw EngineError("sample " + std::to_string(*bad) + " of the audio is not a number (NaN or an infinity)");
    }
    const std::size_t window = WhisperGeometry::windowSamples;
    Transcript transcript;
    // Empty input skips the loop and returns no segments. 500000 samples give windows at 0 and
    // 480000, the second with 20000 samples.
    for (std::size_t seek = 0; seek < samples.size(); seek += window) {
        stop.throwIfSet();
        const auto part = samples.subspan(seek, std::min(window, samples.size() - seek));
        const auto mel = logMelSpectrogram(model_, part, pool_);
        stop.throwIfSet();
        const std::size_t positions =
            pass == Pass::Live ? livePositions(part.size()) : std::size_t(WhisperGeometry::encoderPositions);
        decoder_.listen(encoder_.forward(mel, stop, positions));
        const auto decoded = decodeWindow(decoder_, options, detokenize_, stop);
        if (transcript.language.empty()) transcript.language = decoded.language;
        if (!options.language) options.language = decoded.language;  // detected once, kept

        TranscriptSegment segment;
        segment.start = static_cast<double>(seek) / sampleRate;
        // Measured by the real samples, not the padding: 480000 + 20000 samples end at 31.25 s.
        segment.end = static_cast<double>(seek + part.size()) / sampleRate;
        segment.text = decoded.text;
        segment.averageLogProbability = decoded.averageLogProbability;
        segment.compressionRatio = decoded.compressionRatio;
        segment.noSpeechProbability = decoded.noSpeechProbability;
        segment.temperature = decoded.temperature;
        transcript.segments.push_back(std::move(segment));
    }
    return transcript;
}

}  // namespace lark::engines::whisper
