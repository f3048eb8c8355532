/*
 * Turns audio samples into text with a speech pipeline that is loaded when first needed and shared
 * by later requests. A request notes the generation on the serial worker, gets the pipeline,
 * writes its samples to a file, takes a turn if the pipeline handles one file at a time, then
 * filters and joins the returned segments. Other work can run on the worker during its waits, so
 * it compares the generation after each of them: an unload raises the number, and the request ends
 * as cancelled.
 */
#include "dictation/WhisperEngine.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "base/TextTrim.hpp"
#include "dictation/TemporaryFiles.hpp"
#include "models/ModelCatalog.hpp"
#include "runtime/WaitQueue.hpp"

namespace lark {

namespace {

std::exception_ptr cancellation() { return std::make_exception_ptr(runtime::Cancelled{}); }

}  // namespace

const char* FileWriteError::what() const noexcept { return text.english.data(); }

// The model folder is derived from the other two fields, so they have to be set first.
WhisperModelLocation installedWhisperModel(const platform::DeviceRecommendation& recommendation) {
    WhisperModelLocation location;
    location.variant = ModelCatalog::preferredWhisperVariant(recommendation.supported,
                                                             recommendation.defaultVariant);
    location.downloadBase = ModelCatalog::modelsDirectory() / ModelCatalog::whisperFolderName;
    location.modelFolder = ModelCatalog::whisperModelFolder(location.downloadBase, location.variant);
    return location;
}

// Held by shared pointer: a request keeps its pipeline and queue alive even after an unload has
// dropped them from the engine.
struct WhisperEngine::Loaded {
    explicit Loaded(std::unique_ptr<platform::SpeechPipeline> p) : pipeline(std::move(p)) {}
    std::shared_ptr<platform::SpeechPipeline> pipeline;
    // For a pipeline that transcribes one file at a time: whether one runs, and who waits.
    bool busy = false;
    runtime::WaitQueue<> turns;

    // Holds the one transcription slot and hands it on when the transcription ends.
    class Turn {
    public:
        explicit Turn(std::shared_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
        // When a waiter is woken, busy stays true, so a newcomer cannot take the slot before the
        // waiter resumes. It becomes false only when nobody waits.
        ~Turn() {
            if (!loaded_->turns.wakeOne()) loaded_->busy = false;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        std::shared_ptr<Loaded> loaded_;
    };
};

// The load job captures this, which works because the engine can be neither copied nor moved.
WhisperEngine::WhisperEngine(runtime::Executor& pool, platform::SpeechComponent& component,
                             WhisperModelLocator locate, TemporaryWavWriter writeWav)
    : worker_(pool),
      component_(component),
      locate_(std::move(locate)),
      writeWav_(std::move(writeWav)),
      model_(worker_, [this] { return loadPipeline(); }) {}

WhisperEngine::~WhisperEngine() = default;

runtime::Task<std::string> WhisperEngine::transcribe(std::vector<float> samples,
                                                     std::optional<std::string> language,
                                                     bool lockLanguage, bool noFallback) {
    co_await worker_.enter();
    const auto noted = generation_;
    const auto loaded = co_await model_.get();
    if (generation_ != noted) throw runtime::Cancelled{};

    // An explicit language wins over the locked one: with "de" locked, a live pass without a
    // language uses "de", one that asks for "en" uses "en".
    const auto resolved = !language && lockLanguage ? lockedLanguage_ : language;
    if (samples.empty()) throw FileWriteError{};
    // Must stay in scope until the transcription has ended, since the pipeline is given only the
    // path.
    const TemporaryFile file(writeWav_(samples, sampleRate));
    const auto settings = decodingSettings(resolved, lockLanguage, noFallback);

    // Declared outside the branch so that the slot is held until the function ends, by return or
    // by exception. It stays empty for a concurrent pipeline.
    std::optional<Loaded::Turn> turn;
    if (!loaded->pipeline->transcribesConcurrently()) {
        if (loaded->busy) {
            co_await loaded->turns.wait();  // the slot is handed over to this request
        } else {
            loaded->busy = true;
        }
        // Taken only once the slot is ours: a wait that throws must not release a slot another
        // request holds. The generation check comes after it, so that a cancelled request still
        // hands the slot on.
        turn.emplace(loaded);
        if (generation_ != noted) throw runtime::Cancelled{};
    }

    const auto results = co_await loaded->pipeline->transcribe(file.path(), settings);
    if (generation_ != noted) throw runtime::Cancelled{};

    // Live passes can overlap, so the lock is tested again here: the first to finish with a
    // detected language sets it. An empty result locks nothing and leaves the choice to a later
    // pass.
    if (lockLanguage && !language && !lockedLanguage_) {
        const std::string detected = results.empty() ? std::string() : results.front().language;
        if (!detected.empty()) lockedLanguage_ = detected;
    }
    co_return joinedText(results, lockLanguage);
}

runtime::Task<std::shared_ptr<platform::SpeechPipeline>> WhisperEngine::pipeline() {
    co_await worker_.enter();
    const auto noted = generation_;
    const auto loaded = co_await model_.get();
    if (generation_ != noted) throw runtime::Cancelled{};
    co_return loaded->pipeline;
}

runtime::Task<std::optional<std::string>> WhisperEngine::lockedLanguage() {
    co_await worker_.enter();
    co_return lockedLanguage_;
}

runtime::Task<> WhisperEngine::clearLockedLanguage() {
    co_await worker_.enter();
    lockedLanguage_.reset();
}

runtime::Task<> WhisperEngine::unload() {
    co_await worker_.enter();
    // The waiters are reached through the loaded model, so they are failed before it is dropped. A
    // transcription already running is not stopped here; its request finds the raised generation
    // when it resumes.
    if (const auto& loaded = model_.loaded()) (*loaded)->turns.failAll(cancellation());
    // A load in progress is asked to stop; whoever waits for it ends once it has stopped.
    model_.unload();
    ++generation_;
    lockedLanguage_.reset();
}

runtime::Task<std::shared_ptr<WhisperEngine::Loaded>> WhisperEngine::loadPipeline() {
    auto wanted = configuration();
    auto created = co_await component_.createPipeline(std::move(wanted));
    co_return std::make_shared<Loaded>(std::move(created));
}

platform::PipelineConfiguration WhisperEngine::configuration() {
    // Asked anew for each load, so a reload after an unload can pick another variant.
    const auto location = locate_(component_.recommendedModels());
    platform::PipelineConfiguration c;
    c.model = location.variant;
    c.downloadBase = location.downloadBase;
    c.modelFolder = location.modelFolder;
    c.tokenizerFolder = std::nullopt;  // the component finds it under the download base
    c.verbose = false;
    c.logLevel = platform::ComponentLogLevel::error;
    c.prewarm = false;
    c.load = true;
    c.download = false;  // nothing is ever fetched here
    return c;
}

platform::DecodingSettings WhisperEngine::decodingSettings(std::optional<std::string> language,
                                                           bool lockLanguage, bool noFallback) {
    platform::DecodingSettings s;
    s.task = platform::DecodingTask::transcribe;
    s.detectLanguage = !language.has_value();
    s.language = std::move(language);
    s.temperature = 0.0f;
    s.temperatureIncreasePerFallback = 0.2f;
    // With one fallback, decoding starts at temperature 0.0 and may be repeated once at 0.2; with
    // none, the increase has no effect.
    s.temperatureFallbacks = lockLanguage || noFallback ? 0 : 1;
    s.sampleLength = 224;
    s.topK = 5;
    s.prefillPrompt = true;
    s.skipSpecialTokens = true;
    // No timestamps of any kind, no prompt or prefix, no suppression: the port's defaults.
    s.compressionRatioThreshold = 2.4f;
    // Live passes decode once and keep what they hear: no log-probability thresholds.
    if (!lockLanguage) {
        s.averageLogProbabilityThreshold = -1.0f;
        s.firstTokenLogProbabilityThreshold = -1.5f;
    }
    s.noSpeechThreshold = 0.6f;
    // Live passes encode what was heard so far; the final pass the whole window.
    s.sizedToAudio = lockLanguage;
    return s;
}

// The limits 0.6, 2.4 and -1.0 also appear in decodingSettings; a change to one place does not
// reach the other. A segment averaging -1.3 is kept on a live pass and dropped on a final one.
std::string WhisperEngine::joinedText(const std::vector<platform::TranscriptionResult>& results,
                                      bool live) {
    std::string text;
    for (const auto& result : results) {
        for (const auto& segment : result.segments) {
            const auto trimmed = trimmedView(segment.text);
            // Written as "exceeds", so that a NaN score never excludes a segment.
            const bool excluded = trimmed.empty() || segment.noSpeechProbability > 0.6f ||
                                  segment.compressionRatio > 2.4f ||
                                  (!live && segment.averageLogProbability < -1.0f);
            if (excluded) continue;
            // Tested on the joined text, not on the segment's position, so a dropped first segment
            // leaves no leading space: "", " Hallo", "Welt " gives "Hallo Welt".
            if (!text.empty()) text += ' ';
            text += trimmed;
        }
    }
    return text;
}

SpeechRouter::SpeechRouter(runtime::Executor& pool, platform::SpeechComponent& component,
                           WhisperModelLocator locate, TemporaryWavWriter writeWav)
    : worker_(pool), whisper_(pool, component, std::move(locate), std::move(writeWav)) {}

runtime::Task<> SpeechRouter::unload() {
    co_await worker_.enter();
    co_await whisper_.unload();
}

}  // namespace lark
