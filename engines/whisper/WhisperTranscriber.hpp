#pragma once
// Transcribes 16 kHz mono samples with a loaded model: one 30-second window after the other
// (the last one zero-padded), each through the log-mel, the encoder and the decoding with its
// fallbacks, one segment per window. A language detected in the first window is kept for the
// rest. The stop flag is checked between layers and between tokens; a stopped transcription
// throws Stopped.

#include <span>
#include <string>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/whisper/WhisperDecoding.hpp"
#include "engines/whisper/WhisperModel.hpp"

namespace lark::engines::whisper {

struct TranscriptSegment {
    double start = 0;  // seconds
    double end = 0;
    std::string text;
    float averageLogProbability = 0;
    float compressionRatio = 0;
    float noSpeechProbability = 0;
    float temperature = 0;
};

struct Transcript {
    std::string language;
    std::vector<TranscriptSegment> segments;
};

class WhisperTranscriber {
public:
    static constexpr int sampleRate = 16000;

    WhisperTranscriber(const WhisperModel& model, ComputePool& pool, Detokenizer detokenize)
        : model_(model), pool_(pool), detokenize_(std::move(detokenize)) {}

    Transcript transcribe(std::span<const float> samples, DecodingOptions options, const StopFlag& stop) const;

private:
    const WhisperModel& model_;
    ComputePool& pool_;
    Detokenizer detokenize_;
};

}  // namespace lark::engines::whisper
