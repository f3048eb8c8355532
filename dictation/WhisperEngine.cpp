#include "dictation/WhisperEngine.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>

#include "base/TextTrim.hpp"
#include "dictation/TemporaryFiles.hpp"
#include "models/ModelCatalog.hpp"
#include "runtime/Completion.hpp"

namespace lark {

namespace {

// Requests that wait, on the engine's worker, for what another request does: a model that is
// loading, or their turn at a pipeline that transcribes one file at a time. A waiter whose task
// is cancelled stops waiting at once; the others go on waiting.
template <class T>
class Waiters {
    struct Waiter {
        explicit Waiter(runtime::Resolver<T> r) : resolver(std::move(r)) {}
        runtime::Resolver<T> resolver;
        std::atomic<bool> answered{false};
        // Exactly one of a wake-up and a cancellation answers a waiter.
        bool claim() { return !answered.exchange(true); }
    };

public:
    // Returns what wakes this request; throws what fails it, or runtime::Cancelled.
    runtime::Task<T> wait() {
        const auto token = co_await runtime::currentToken();
        token.throwIfCancelled();
        runtime::CancelRegistration registration;
        co_return co_await runtime::awaitCompletion<T>([&](runtime::Resolver<T> resolver) {
            auto waiter = std::make_shared<Waiter>(std::move(resolver));
            waiting_.push_back(waiter);
            registration = token.onCancel([waiter] {
                if (waiter->claim()) {
                    waiter->resolver.reject(std::make_exception_ptr(runtime::Cancelled{}));
                }
            });
        });
    }

    // Wakes the request that has waited longest; false when none waits any more.
    template <class... U>
    bool wakeOne(const U&... value) {
        while (!waiting_.empty()) {
            auto waiter = std::move(waiting_.front());
            waiting_.pop_front();
            if (waiter->claim()) {
                waiter->resolver.resolve(value...);
                return true;
            }
        }
        return false;
    }

    template <class... U>
    void wakeAll(const U&... value) {
        while (wakeOne(value...)) {
        }
    }

    void failAll(const std::exception_ptr& error) {
        for (auto& waiter : std::exchange(waiting_, {})) {
            if (waiter->claim()) waiter->resolver.reject(error);
        }
    }

private:
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

std::exception_ptr cancellation() { return std::make_exception_ptr(runtime::Cancelled{}); }

}  // namespace

const char* FileWriteError::what() const noexcept { return text.english.data(); }

WhisperModelLocation installedWhisperModel(const platform::DeviceRecommendation& recommendation) {
    WhisperModelLocation location;
    location.variant = ModelCatalog::preferredWhisperVariant(recommendation.supported,
                                                             recommendation.defaultVariant);
    location.downloadBase = ModelCatalog::modelsDirectory() / ModelCatalog::whisperFolderName;
    location.modelFolder = ModelCatalog::whisperModelFolder(location.downloadBase, location.variant);
    return location;
}

struct WhisperEngine::Loaded {
    explicit Loaded(std::unique_ptr<platform::SpeechPipeline> p) : pipeline(std::move(p)) {}
    std::shared_ptr<platform::SpeechPipeline> pipeline;
    // For a pipeline that transcribes one file at a time: whether one runs, and who waits.
    bool busy = false;
    Waiters<void> turns;

    // Holds the one transcription slot and hands it on when the transcription ends.
    class Turn {
    public:
        explicit Turn(std::shared_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
        ~Turn() {
            if (!loaded_->turns.wakeOne()) loaded_->busy = false;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        std::shared_ptr<Loaded> loaded_;
    };
};

struct WhisperEngine::PendingLoad {
    Waiters<std::shared_ptr<Loaded>> waiters;
    runtime::TaskHandle task;
};

WhisperEngine::WhisperEngine(runtime::Executor& pool, platform::SpeechComponent& component,
                             WhisperModelLocator locate, TemporaryWavWriter writeWav)
    : worker_(pool),
      component_(component),
      locate_(std::move(locate)),
      writeWav_(std::move(writeWav)) {}

WhisperEngine::~WhisperEngine() {
    if (loading_) loading_->task.cancel();
}

runtime::Task<std::string> WhisperEngine::transcribe(std::vector<float> samples,
                                                     std::optional<std::string> language,
                                                     bool lockLanguage, bool noFallback) {
    co_await worker_.enter();
    const auto noted = generation_;
    const auto loaded = co_await loadedPipeline();
    if (generation_ != noted) throw runtime::Cancelled{};

    const auto resolved = !language && lockLanguage ? lockedLanguage_ : language;
    if (samples.empty()) throw FileWriteError{};
    const TemporaryFile file(writeWav_(samples, sampleRate));
    const auto settings = decodingSettings(resolved, lockLanguage, noFallback);

    std::optional<Loaded::Turn> turn;
    if (!loaded->pipeline->transcribesConcurrently()) {
        if (loaded->busy) {
            co_await loaded->turns.wait();  // the slot is handed over to this request
        } else {
            loaded->busy = true;
        }
        turn.emplace(loaded);
        if (generation_ != noted) throw runtime::Cancelled{};
    }

    const auto results = co_await loaded->pipeline->transcribe(file.path(), settings);
    if (generation_ != noted) throw runtime::Cancelled{};

    if (lockLanguage && !language && !lockedLanguage_) {
        const std::string detected = results.empty() ? std::string() : results.front().language;
        if (!detected.empty()) lockedLanguage_ = detected;
    }
    co_return joinedText(results, lockLanguage);
}

runtime::Task<std::shared_ptr<platform::SpeechPipeline>> WhisperEngine::pipeline() {
    co_await worker_.enter();
    const auto noted = generation_;
    const auto loaded = co_await loadedPipeline();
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
    if (pipe_) pipe_->turns.failAll(cancellation());
    pipe_.reset();
    ++generation_;
    lockedLanguage_.reset();
    // Whoever waits for a load in progress ends now; the load itself is asked to stop, and its
    // pipeline would be dropped anyway.
    if (auto pending = std::exchange(loading_, nullptr)) {
        pending->task.cancel();
        pending->waiters.failAll(cancellation());
    }
}

runtime::Task<std::shared_ptr<WhisperEngine::Loaded>> WhisperEngine::loadedPipeline() {
    if (pipe_) co_return pipe_;
    // One load at a time: it runs as a task of its own, so that a waiter that gives up (its
    // deadline passed) does not stop it for the others.
    if (!loading_) {
        loading_ = std::make_shared<PendingLoad>();
        loading_->task = runtime::spawn(worker_, load(loading_, generation_));
    }
    const auto pending = loading_;
    co_return co_await pending->waiters.wait();
}

runtime::Task<> WhisperEngine::load(std::shared_ptr<PendingLoad> pending, std::int64_t noted) {
    std::unique_ptr<platform::SpeechPipeline> created;
    std::exception_ptr error;
    try {
        auto wanted = configuration();
        created = co_await component_.createPipeline(std::move(wanted));
    } catch (...) {
        error = std::current_exception();
    }
    if (loading_ == pending) loading_.reset();
    if (!error && generation_ != noted) error = cancellation();  // unloaded meanwhile: dropped
    if (error) {
        pending->waiters.failAll(error);
        co_return;
    }
    if (!pipe_) pipe_ = std::make_shared<Loaded>(std::move(created));
    pending->waiters.wakeAll(pipe_);
}

platform::PipelineConfiguration WhisperEngine::configuration() {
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
    return s;
}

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
