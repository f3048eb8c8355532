#pragma once
// A scripted Whisper component for core tests: a recommendation the test sets, loads and
// transcriptions that take virtual time on the test's clock, scripted results and errors, and a
// record of what was asked. Loads and transcriptions stop at once when their task is cancelled.

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/SpeechComponent.hpp"
#include "runtime/Clock.hpp"

namespace lark::fake {

class FakeSpeechComponent final : public platform::SpeechComponent {
public:
    // One scripted transcription: after `delay`, the results, or the error when one is set.
    struct Reply {
        std::vector<platform::TranscriptionResult> results;
        runtime::Duration delay{};
        std::exception_ptr error;
    };
    // What one transcription was asked, and the audio file as it was when asked.
    struct Call {
        std::filesystem::path audioFile;
        platform::DecodingSettings settings;
        bool fileExisted = false;
        std::uintmax_t fileBytes = 0;
        int pipeline = 0;  // which load made the pipeline, from 1
    };

    explicit FakeSpeechComponent(runtime::Clock& clock) : clock_(clock) {}

    // --- the script --------------------------------------------------------------------------
    platform::DeviceRecommendation recommendation{{"large-v3-v20240930_turbo"},
                                                  "large-v3-v20240930_turbo"};
    runtime::Duration loadDelay{};
    std::exception_ptr loadError;  // every load fails with it, after loadDelay, while set
    bool concurrent = false;       // what the pipelines say of themselves
    std::deque<Reply> replies;     // taken in order; when none is left: no result at all

    // Adds a reply with one result of the given segments.
    void reply(std::string language, std::vector<platform::TranscriptionSegment> segments,
               runtime::Duration delay = {});

    // --- what happened -----------------------------------------------------------------------
    std::vector<platform::PipelineConfiguration> loads;  // every createPipeline, in order
    int loadsCompleted = 0;
    int loadsCancelled = 0;
    int livePipelines = 0;  // created and not yet destroyed
    std::vector<Call> calls;
    int transcriptionsCancelled = 0;
    int running = 0;     // transcriptions in progress
    int mostRunning = 0;  // the most at the same time

    // platform::SpeechComponent
    platform::DeviceRecommendation recommendedModels() override { return recommendation; }
    runtime::Task<std::unique_ptr<platform::SpeechPipeline>> createPipeline(
        platform::PipelineConfiguration configuration) override;

private:
    class Pipeline;
    runtime::Task<std::vector<platform::TranscriptionResult>> transcribe(
        int pipeline, std::filesystem::path audioFile, platform::DecodingSettings settings);

    runtime::Clock& clock_;
};

}  // namespace lark::fake
