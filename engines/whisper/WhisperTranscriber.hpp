#pragma once
// Transcribes 16 kHz mono samples with a loaded model: one 30-second window after the other
// (the last one zero-padded), each through the log-mel, the encoder and the decoding with its
// fallbacks, one segment per window. A language detected in the first window is kept for the
// rest. The stop flag is checked between operations and between tokens; a stopped transcription
// throws Stopped.
//
// Pass::Live encodes each window only as far as its audio reaches (livePositions: the audio plus
// a margin of 1 s, rounded up to 64 positions) — much faster for the short audio of a live
// pass, and the one place where the text may differ from the model's on the padded window.
// Pass::Full (the final text, files) always encodes the whole padded window.
//
// The encoder's and the decoder's buffers are allocated once per transcriber: keep one per
// loaded model; it runs one transcription at a time.

#include <span>
#include <string>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/whisper/AudioEncoder.hpp"
#include "engines/whisper/TextDecoder.hpp"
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
    enum class Pass { Full, Live };

    WhisperTranscriber(const WhisperModel& model, ComputePool& pool, Detokenizer detokenize)
        : model_(model), pool_(pool), detokenize_(std::move(detokenize)), encoder_(model, pool), decoder_(model, pool) {}

    Transcript transcribe(std::span<const float> samples, DecodingOptions options, const StopFlag& stop,
                          Pass pass = Pass::Full);

private:
    const WhisperModel& model_;
    ComputePool& pool_;
    Detokenizer detokenize_;
    AudioEncoder encoder_;
    TextDecoder decoder_;
};

}  // namespace lark::engines::whisper
