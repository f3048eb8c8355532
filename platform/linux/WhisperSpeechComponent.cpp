/*
 * Runs Whisper speech recognition on the local processor behind the platform's speech interfaces.
 * createPipeline checks the machine, loads model and tokenizer on the executor and wraps them in a
 * pipeline; the pipeline reads a WAV file, translates the settings, transcribes and converts the
 * segments. Engine and tokenizer errors become SpeechComponentError with a text for the user,
 * while a cancellation stays a cancellation. The compute pool is created on first use and shared
 * by the component's pipelines.
 */
#include "platform/linux/WhisperSpeechComponent.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include "engines/compute/EngineError.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/tokenizer/BpeTokenizer.hpp"
#include "engines/whisper/WhisperModel.hpp"
#include "engines/whisper/WhisperTranscriber.hpp"
#include "models/ModelCatalog.hpp"
#include "runtime/Task.hpp"

namespace lark::linux_ {

namespace fs = std::filesystem;
namespace whisper = engines::whisper;
using platform::SpeechComponentError;

namespace {

constexpr std::string_view turbo = ModelCatalog::turboVariant;
constexpr std::string_view compact = ModelCatalog::compactVariant;

// The engine's fault as the text for the user.
[[noreturn]] void failLoad(const std::string& what) {
    throw SpeechComponentError("The speech model cannot be used: " + what);
}

// Mono 16 kHz samples of a WAV file: 32-bit float or 16-bit integer PCM.
std::vector<float> readWav(const fs::path& file) {
    // Faults name the file without its folder.
    const auto name = file.filename().string();
    auto fault = [&](const std::string& what) { throw SpeechComponentError(name + ": " + what); };
    std::ifstream in(file, std::ios::binary);
    if (!in) fault("the recording cannot be read");
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copies the bytes because a value in the file need not be aligned for its type. The caller
    // has to make sure that the bytes exist; the loop condition and the chunk size check below do
    // so.
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        fault("not a WAV file");
    }
    // Zero until a fmt chunk is met, so a data chunk that comes before it fails the mono check.
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    // Walks the chunks after the 12-byte RIFF header. Each has a 4-byte id and a 4-byte size
    // before its body, so the loop ends when fewer than 8 bytes are left.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const auto size = u32(at + 4);
        const auto body = at + 8;
        // The loop condition keeps body within the file, so the subtraction cannot wrap below
        // zero.
        if (size > bytes.size() - body) fault("a chunk runs past the end of the file");
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            format = u16(body);
            channels = u16(body + 2);
            rate = u32(body + 4);
            bits = u16(body + 14);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // There is no resampling or mixing down; audio of another rate or channel count is
            // refused.
            if (channels != 1 || rate != whisper::WhisperTranscriber::sampleRate) fault("not 16 kHz mono audio");
            std::vector<float> samples;
            // In a WAV header format 3 is floating point and format 1 is integer PCM. The
            // divisions below drop an incomplete sample at the end.
            if (format == 3 && bits == 32) {
                samples.resize(size / 4);
                std::memcpy(samples.data(), bytes.data() + body, samples.size() * 4);
            } else if (format == 1 && bits == 16) {
                samples.resize(size / 2);
                for (std::size_t i = 0; i < samples.size(); ++i) {
                    // Scales to the range from -1 to just below 1: -32768 gives -1.0 and 16384
                    // gives 0.5.
                    samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(body + 2 * i))) / 32768.0f;
                }
            } else {
                fault("neither 32-bit float nor 16-bit samples");
            }
            return samples;
        }
        // Chunks start at even offsets, so an odd size is followed by a padding byte: a 5-byte
        // body at 20 puts the next chunk at 26.
        at = body + size + (size & 1);
    }
    throw SpeechComponentError(name + ": no audio data");
}

// Refuses settings that it has no counterpart for instead of ignoring them, so a caller does not
// get a result without the timestamps it asked for.
whisper::DecodingOptions decodingOptions(const platform::DecodingSettings& s) {
    if (s.timestampTokens || s.wordTimestamps || !s.clipRanges.empty()) {
        throw SpeechComponentError("The speech model cannot run with timestamps or clip ranges here.");
    }
    whisper::DecodingOptions o;
    o.translate = s.task == platform::DecodingTask::translate;
    o.language = s.language;  // a code Whisper does not know is detected instead
    o.temperature = s.temperature;
    o.temperatureIncrement = s.temperatureIncreasePerFallback;
    o.fallbacks = s.temperatureFallbacks;
    // Zero or less means not set and keeps the engine's default, as for topK below.
    if (s.sampleLength > 0) o.sampleLength = s.sampleLength;
    if (s.topK > 0) o.topK = s.topK;
    o.promptTokens = s.promptTokens;
    o.prefixTokens = s.prefixTokens;
    o.suppressBlank = s.suppressBlank;
    o.suppressedTokens = s.suppressedTokens;
    o.compressionRatioThreshold = s.compressionRatioThreshold;
    o.averageLogProbabilityThreshold = s.averageLogProbabilityThreshold;
    o.firstTokenLogProbabilityThreshold = s.firstTokenLogProbabilityThreshold;
    o.noSpeechThreshold = s.noSpeechThreshold;
    return o;
}

struct LoadedModel {
    std::unique_ptr<whisper::WhisperModel> model;
    std::unique_ptr<engines::BpeTokenizer> tokenizer;
};

// A loaded model: one transcription at a time, on the pool, through one transcriber.
class WhisperSpeechPipeline final : public platform::SpeechPipeline {
public:
    // The transcriber gets references to the model and the compute pool and a callback that
    // captures this, so the pipeline has to stay at one address. The callback turns token ids into
    // text and reads skipSpecial_ at each call, so the value set by run() applies.
    WhisperSpeechPipeline(runtime::Executor& pool, std::shared_ptr<engines::ComputePool> compute, LoadedModel loaded)
        : pool_(pool),
          compute_(std::move(compute)),
          loaded_(std::move(loaded)),
          transcriber_(*loaded_.model, *compute_, [this](std::span<const int> tokens) {
              return loaded_.tokenizer->decode(tokens, skipSpecial_);
          }) {}

    // skipSpecial_ and the transcriber's buffers are shared by the runs without a lock, so callers
    // must not overlap them.
    bool transcribesConcurrently() const override { return false; }

    // Takes its arguments by value because the coroutine may be suspended while the work runs. The
    // job captures this, so the pipeline has to outlive the task.
    runtime::Task<std::vector<platform::TranscriptionResult>> transcribe(fs::path audioFile,
                                                                          platform::DecodingSettings settings) override {
        auto job = [this, audioFile, settings](const runtime::CancelToken& cancel) {
            return run(audioFile, settings, cancel);
        };
        co_return co_await pool_.run(std::move(job));
    }

private:
    std::vector<platform::TranscriptionResult> run(const fs::path& audioFile, const platform::DecodingSettings& settings,
                                                   const runtime::CancelToken& cancel) {
        cancel.throwIfCancelled();
        const auto samples = readWav(audioFile);
        const auto options = decodingOptions(settings);
        // Declared before the registration, so the flag still exists when the registration whose
        // callback sets it is released.
        engines::StopFlag stop;
        const auto registration = cancel.onCancel([&stop] { stop.set(); });
        skipSpecial_ = settings.skipSpecialTokens;
        whisper::Transcript transcript;
        try {
            // The tokenizer callback runs inside this call, which is why its errors are caught
            // here along with the engine's.
            transcript = transcriber_.transcribe(samples, options, stop,
                                                settings.sizedToAudio ? whisper::WhisperTranscriber::Pass::Live
                                                                      : whisper::WhisperTranscriber::Pass::Full);
        } catch (const engines::Stopped&) {
            // Stopped is how the engine reports the stop flag; callers are to see a cancellation,
            // not a failed transcription.
            throw runtime::Cancelled{};
        } catch (const engines::TokenizerError& e) {
            throw SpeechComponentError(std::string("The speech model's tokenizer failed: ") + e.what());
        } catch (const engines::EngineError& e) {
            throw SpeechComponentError(std::string("The speech model failed: ") + e.what());
        }
        platform::TranscriptionResult result;
        result.language = transcript.language;
        for (const auto& s : transcript.segments) {
            result.segments.push_back({s.text, s.averageLogProbability, s.compressionRatio, s.noSpeechProbability});
        }
        // One file gives one result, with its segments in the transcriber's order.
        return std::vector<platform::TranscriptionResult>{std::move(result)};
    }

    // Held by reference, so the executor has to outlive the pipeline.
    runtime::Executor& pool_;
    std::shared_ptr<engines::ComputePool> compute_;
    LoadedModel loaded_;
    bool skipSpecial_ = true;  // of the transcription that runs (one at a time)
    // Has to stay the last member: it refers to compute_ and loaded_, so it is built after them
    // and destroyed before them.
    whisper::WhisperTranscriber transcriber_;  // its buffers live as long as the model
};

// Loads the model, then the tokenizer, and checks that the two fit. The direct cancellation checks
// stand outside the try blocks, so the handler for std::exception cannot reword a cancellation as
// a load fault.
LoadedModel loadModel(const fs::path& folder, const fs::path& tokenizerFolder, engines::ComputePool& compute,
                      const runtime::CancelToken& cancel) {
    cancel.throwIfCancelled();
    LoadedModel loaded;
    try {
        // The handlers go from special to general: bad_alloc is itself a std::exception and would
        // lose its own message if the order were turned round.
        loaded.model = whisper::WhisperModel::load(folder, compute);
    } catch (const engines::EngineError& e) {
        failLoad(e.what());
    } catch (const std::bad_alloc&) {
        failLoad(folder.filename().string() + ": not enough memory to load it");
    } catch (const std::exception& e) {
        failLoad(folder.filename().string() + ": " + e.what());
    }
    cancel.throwIfCancelled();
    try {
        engines::TokenizerLoadOptions options;
        // Lets a cancellation interrupt the tokenizer while it loads, by throwing out of
        // fromFolder.
        options.checkpoint = [&cancel] { cancel.throwIfCancelled(); };
        loaded.tokenizer = std::make_unique<engines::BpeTokenizer>(engines::BpeTokenizer::fromFolder(tokenizerFolder, options));
    } catch (const engines::TokenizerError& e) {
        failLoad(e.what());
    }
    // The ids below endOfText are the text tokens, and the tokenizer has to cover them. A
    // vocabulary of exactly that size passes, so the special tokens may be absent from it.
    if (loaded.tokenizer->vocabularySize() < static_cast<std::size_t>(whisper::WhisperTokens::endOfText)) {
        failLoad("the tokenizer in " + tokenizerFolder.filename().string() + " has " +
                 std::to_string(loaded.tokenizer->vocabularySize()) + " tokens, fewer than the model's text tokens");
    }
    return loaded;
}

}  // namespace

// The AVX2 kernel path stands for the vector units as a whole.
SpeechMachine SpeechMachine::thisComputer() {
    SpeechMachine m;
    m.vectorUnits = engines::kernelPathSupported(engines::KernelPath::Avx2);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 when it cannot tell, and memoryBytes then keeps its initial value. Both
    // factors are widened before the multiplication: 4194304 pages of 4096 bytes are 17179869184
    // bytes, too much for 32 bits.
    if (pages > 0 && pageSize > 0) m.memoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    return m;
}

WhisperSpeechComponent::WhisperSpeechComponent(runtime::Executor& pool, unsigned computeThreads, Notice notice,
                                               std::function<SpeechMachine()> machine)
    : pool_(pool), computeThreads_(computeThreads), notice_(std::move(notice)), machine_(std::move(machine)) {
    // An empty notice function is replaced here, so notice_ can be called later without a check.
    if (!notice_) notice_ = [](const std::string& line) { std::cerr << "Whisper: " << line << '\n'; };
}

WhisperSpeechComponent::~WhisperSpeechComponent() = default;

platform::DeviceRecommendation WhisperSpeechComponent::recommendedModels() {
    // Both variants run wherever the vector units are; the turbo one needs the memory as well,
    // and the catalogue prefers it wherever it is offered.
    const auto machine = machine_();
    // The list of variants is empty here, which says that none can run; the second value still
    // names one.
    if (!machine.vectorUnits) return {{}, std::string(turbo)};
    if (machine.runsTurbo()) return {{std::string(turbo), std::string(compact)}, std::string(turbo)};
    return {{std::string(compact)}, std::string(compact)};
}

// The lock lets simultaneous first calls agree on one pool. The shared pool does not belong to
// this component, so its pointer gets a deleter that does nothing.
std::shared_ptr<engines::ComputePool> WhisperSpeechComponent::computePool() {
    std::lock_guard lock(mutex_);
    if (!compute_) {
        // The engines' one shared pool, so that speech and the language model never run two
        // pools' worth of threads on the same cores; a pool of its own only when a size is given.
        compute_ = computeThreads_ ? std::make_shared<engines::ComputePool>(computeThreads_)
                                   : std::shared_ptr<engines::ComputePool>(&engines::ComputePool::shared(),
                                                                           [](engines::ComputePool*) {});
    }
    return compute_;
}

// Refuses an unsuitable processor before anything is loaded. The machine is asked again on each
// call rather than remembered from recommendedModels.
runtime::Task<std::unique_ptr<platform::SpeechPipeline>> WhisperSpeechComponent::createPipeline(
    platform::PipelineConfiguration configuration) {
    const auto machine = machine_();
    if (!machine.vectorUnits) {
        throw SpeechComponentError("This computer cannot run the speech model: its processor lacks AVX2, FMA or F16C.");
    }
    const fs::path folder = configuration.modelFolder;
    const fs::path tokenizerFolder =
        configuration.tokenizerFolder.value_or(ModelCatalog::whisperTokenizerFolder(configuration.downloadBase));
    auto compute = computePool();
    // Captures copies of the paths and of the shared pointer, so the compute pool stays alive
    // while the model loads.
    auto job = [folder, tokenizerFolder, compute](const runtime::CancelToken& cancel) {
        return loadModel(folder, tokenizerFolder, *compute, cancel);
    };
    auto loaded = co_await pool_.run(std::move(job));
    {
        // Locked after the await, not across it: the coroutine may resume on another thread, and a
        // mutex has to be unlocked by the thread that locked it.
        std::lock_guard lock(mutex_);
        // insert reports true the first time a folder is seen, so loading the same model again
        // does not repeat its notices. notice_ runs with mutex_ held and must not call back into
        // the component.
        if (noticed_.insert(folder.string()).second) {
            for (const auto& line : loaded.model->unused()) notice_(line);
        }
    }
    // The pipeline takes over the model, the tokenizer and a share of the compute pool, so these
    // live as long as it does.
    co_return std::make_unique<WhisperSpeechPipeline>(pool_, std::move(compute), std::move(loaded));
}

}  // namespace lark::linux_
