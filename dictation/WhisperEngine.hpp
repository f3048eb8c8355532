#pragma once
// All speech recognition runs through one WhisperEngine: it loads the Whisper pipeline from the
// local models folder once, turns 16 kHz mono samples into text through a temporary WAV file,
// chooses the decoding settings by the kind of caller, filters the recognised segments and joins
// their text. SpeechRouter holds the engine and drops the loaded model on request.
//
// Both are serial workers on the shared pool: a request runs one step at a time and gives the
// worker up while the model loads and while the component transcribes, so an unload that
// arrives meanwhile takes effect at once; the request then ends with runtime::Cancelled.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Localization.hpp"
#include "platform/SpeechComponent.hpp"
#include "runtime/SerialWorker.hpp"
#include "runtime/SingleFlightLoad.hpp"
#include "runtime/Spawn.hpp"
#include "runtime/Task.hpp"

namespace lark {

// Where the Whisper model of this machine lies: the variant to load, the "Whisper" folder of the
// models folder, and the variant's own folder in it.
struct WhisperModelLocation {
    std::string variant;
    std::filesystem::path downloadBase;
    std::filesystem::path modelFolder;
};

// Chooses the variant from the component's recommendation and finds its folders.
using WhisperModelLocator =
    std::function<WhisperModelLocation(const platform::DeviceRecommendation&)>;

// The locator of the application: the preferred variant of the recommendation (the component's
// default when none of ours is supported), in the models folder's "Whisper" folder.
WhisperModelLocation installedWhisperModel(const platform::DeviceRecommendation& recommendation);

// Writes the samples at the sample rate to a new temporary WAV file (32-bit float, mono) and
// returns its path; throws when it cannot.
using TemporaryWavWriter =
    std::function<std::filesystem::path(std::span<const float> samples, int sampleRate)>;

// Writing the audio to a file failed without a more precise reason (as for no samples at all).
// what() is the English text; localizedText(FileWriteError::text) the one to show.
struct FileWriteError : std::exception {
    static constexpr TextPair text{"The file couldn't be saved.",
                                   "Die Datei konnte nicht gesichert werden."};
    const char* what() const noexcept override;
};

class WhisperEngine {
public:
    static constexpr int sampleRate = 16000;

    WhisperEngine(runtime::Executor& pool, platform::SpeechComponent& component,
                  WhisperModelLocator locate, TemporaryWavWriter writeWav);
    ~WhisperEngine();
    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;

    // The recognised text of the samples (possibly empty). `language` none means automatic.
    // Live dictation passes lockLanguage: the first language it detects is kept for the rest of
    // the dictation; noFallback decodes once, without temperature fallbacks. Throws the
    // component's errors, file errors (also for no samples at all), and runtime::Cancelled when
    // the engine was unloaded meanwhile or the caller was cancelled.
    runtime::Task<std::string> transcribe(std::vector<float> samples,
                                          std::optional<std::string> language, bool lockLanguage,
                                          bool noFallback);

    // The loaded pipeline, loading it first when needed. A request that finds the model loading
    // waits for that load; a cancelled request stops waiting, the load goes on for the others.
    // An unload stops the load: its waiters end with runtime::Cancelled once it has stopped.
    runtime::Task<std::shared_ptr<platform::SpeechPipeline>> pipeline();

    // The language kept by live passes; cleared at the start of every dictation.
    runtime::Task<std::optional<std::string>> lockedLanguage();
    runtime::Task<> clearLockedLanguage();

    // The decoding settings for a caller's flags and the resolved language.
    static platform::DecodingSettings decodingSettings(std::optional<std::string> language,
                                                       bool lockLanguage, bool noFallback);

    // The trimmed texts of the segments that count, joined by one space. A segment counts when
    // its text is not empty, its no-speech probability is at most 0.6, its compression ratio at
    // most 2.4 and, except on live passes, its average log-probability at least -1.0. A score
    // that is not a number never excludes a segment.
    static std::string joinedText(const std::vector<platform::TranscriptionResult>& results,
                                  bool live);

private:
    friend class SpeechRouter;
    struct Loaded;

    // Empties the pipeline, raises the generation and forgets the locked language.
    runtime::Task<> unload();

    // The loading job: creates the pipeline the configuration names.
    runtime::Task<std::shared_ptr<Loaded>> loadPipeline();
    platform::PipelineConfiguration configuration();

    runtime::SerialWorker worker_;
    platform::SpeechComponent& component_;
    WhisperModelLocator locate_;
    TemporaryWavWriter writeWav_;

    // only touched on worker_
    runtime::SingleFlightLoad<std::shared_ptr<Loaded>> model_;
    std::int64_t generation_ = 0;
    std::optional<std::string> lockedLanguage_;
};

// Holds the engine; the one place that drops its model.
class SpeechRouter {
public:
    SpeechRouter(runtime::Executor& pool, platform::SpeechComponent& component,
                 WhisperModelLocator locate, TemporaryWavWriter writeWav);

    WhisperEngine& whisper() { return whisper_; }

    // Drops the loaded model: a load or a transcription in progress ends with
    // runtime::Cancelled, and the next request loads again.
    runtime::Task<> unload();

private:
    runtime::SerialWorker worker_;
    WhisperEngine whisper_;
};

}  // namespace lark
