#pragma once
// The on-device Whisper speech-recognition component: which model variants suit this machine,
// loading a pipeline from local model folders, and transcribing an audio file into results with
// a detected language and segments with their text and quality scores. The component loads only
// what lies in the folders it is given; it never downloads anything.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/Task.hpp"

namespace lark::platform {

// The variants the component runs well on this machine, and its own choice when none of ours is
// among them.
struct DeviceRecommendation {
    std::vector<std::string> supported;
    std::string defaultVariant;
    bool operator==(const DeviceRecommendation&) const = default;
};

// How much the component writes to its own log.
enum class ComponentLogLevel { none, error, info, debug };

// Where and how to load a pipeline. Compute settings are always the component's own defaults.
struct PipelineConfiguration {
    std::string model;                                     // the variant name
    std::filesystem::path downloadBase;                    // the "Whisper" folder of the models
    std::filesystem::path modelFolder;                     // the variant's own folder
    std::optional<std::filesystem::path> tokenizerFolder;  // none: looked up under downloadBase
    bool verbose = false;
    ComponentLogLevel logLevel = ComponentLogLevel::error;
    bool prewarm = false;
    bool load = false;
    bool download = false;
    bool operator==(const PipelineConfiguration&) const = default;
};

enum class DecodingTask { transcribe, translate };

// The decoding settings of one transcription. Chunking of long audio and the worker count are
// always the component's own defaults.
struct DecodingSettings {
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language;  // none: not fixed
    bool detectLanguage = false;
    float temperature = 0.0f;
    float temperatureIncreasePerFallback = 0.0f;
    int temperatureFallbacks = 0;
    int sampleLength = 0;  // tokens
    int topK = 0;
    bool prefillPrompt = false;
    bool skipSpecialTokens = false;
    // timestamps
    bool timestampTokens = false;
    bool wordTimestamps = false;
    std::optional<float> firstTimestampLimit;  // seconds; none: no limit
    std::optional<float> windowLimit;          // seconds; none: no limit
    std::vector<float> clipRanges;             // seconds; empty: the whole file
    // prompting and suppression
    std::vector<int> promptTokens;
    std::vector<int> prefixTokens;
    bool suppressBlank = false;
    std::vector<int> suppressedTokens;
    // quality thresholds; none: not checked
    std::optional<float> compressionRatioThreshold;
    std::optional<float> averageLogProbabilityThreshold;
    std::optional<float> firstTokenLogProbabilityThreshold;
    std::optional<float> noSpeechThreshold;
    // A live pass: the component may encode only as far as the audio reaches (plus a margin)
    // instead of the whole padded window; its text may then differ slightly from a full pass.
    bool sizedToAudio = false;
    bool operator==(const DecodingSettings&) const = default;
};

// One recognised stretch of audio. A score the component could not compute is NaN.
struct TranscriptionSegment {
    std::string text;
    float averageLogProbability = 0.0f;
    float compressionRatio = 0.0f;
    float noSpeechProbability = 0.0f;
};

struct TranscriptionResult {
    std::string language;  // the detected language code (or the one decoded in)
    std::vector<TranscriptionSegment> segments;
};

// What the component throws when it cannot load or transcribe; what() is the text for the user.
struct SpeechComponentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A loaded model.
class SpeechPipeline {
public:
    virtual ~SpeechPipeline() = default;

    // Whether this pipeline may be asked to run two transcriptions at the same time. When false,
    // callers wait for one transcription to end before they start the next.
    virtual bool transcribesConcurrently() const = 0;

    // Transcribes the audio file. Throws SpeechComponentError, or runtime::Cancelled soon after
    // the awaiting task is cancelled: a cancelled transcription stops its work.
    virtual runtime::Task<std::vector<TranscriptionResult>> transcribe(
        std::filesystem::path audioFile, DecodingSettings settings) = 0;
};

class SpeechComponent {
public:
    virtual ~SpeechComponent() = default;

    // Asked afresh by every caller; the answer is never cached.
    virtual DeviceRecommendation recommendedModels() = 0;

    // Loads a pipeline from the configured folders. Throws SpeechComponentError (files missing
    // or damaged, a machine the component cannot run on), or runtime::Cancelled soon after the
    // awaiting task is cancelled.
    virtual runtime::Task<std::unique_ptr<SpeechPipeline>> createPipeline(
        PipelineConfiguration configuration) = 0;
};

}  // namespace lark::platform
