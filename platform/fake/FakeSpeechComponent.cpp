/*
 * Hands out numbered pipelines and answers their transcriptions from a queue of replies, with
 * delays slept on the test's clock. Each pipeline passes its work back to the component, which
 * keeps the script, the counters and the record of calls.
 */
#include "platform/fake/FakeSpeechComponent.hpp"

#include <algorithm>
#include <system_error>

namespace lark::fake {

// Counts itself in livePipelines from construction to destruction, so the component must outlive
// it.
class FakeSpeechComponent::Pipeline final : public platform::SpeechPipeline {
public:
    Pipeline(FakeSpeechComponent& owner, int number) : owner_(owner), number_(number) {
        ++owner_.livePipelines;
    }
    ~Pipeline() override { --owner_.livePipelines; }

    bool transcribesConcurrently() const override { return owner_.concurrent; }
    runtime::Task<std::vector<platform::TranscriptionResult>> transcribe(
        std::filesystem::path audioFile, platform::DecodingSettings settings) override {
        return owner_.transcribe(number_, std::move(audioFile), std::move(settings));
    }

private:
    FakeSpeechComponent& owner_;
    int number_;
};

void FakeSpeechComponent::reply(std::string language,
                                std::vector<platform::TranscriptionSegment> segments,
                                runtime::Duration delay) {
    replies.push_back(
        Reply{{platform::TranscriptionResult{std::move(language), std::move(segments)}}, delay, {}});
}

runtime::Task<std::unique_ptr<platform::SpeechPipeline>> FakeSpeechComponent::createPipeline(
    platform::PipelineConfiguration configuration) {
    loads.push_back(std::move(configuration));
    // Taken after the push, so numbers start at 1 and failed or cancelled loads use one up: if the
    // first load fails, the next pipeline is number 2.
    const int number = static_cast<int>(loads.size());
    try {
        co_await clock_.sleep(loadDelay);
    } catch (const runtime::Cancelled&) {
        ++loadsCancelled;
        throw;
    }
    if (loadError) std::rethrow_exception(loadError);
    ++loadsCompleted;
    co_return std::make_unique<Pipeline>(*this, number);
}

runtime::Task<std::vector<platform::TranscriptionResult>> FakeSpeechComponent::transcribe(
    int pipeline, std::filesystem::path audioFile, platform::DecodingSettings settings) {
    Call call{audioFile, std::move(settings), false, 0, pipeline};
    std::error_code ec;
    // The error_code form reports a file system error as "no such file" instead of throwing; the
    // size is then left at 0.
    call.fileExisted = std::filesystem::is_regular_file(audioFile, ec);
    if (call.fileExisted) call.fileBytes = std::filesystem::file_size(audioFile, ec);
    calls.push_back(std::move(call));

    // An empty queue leaves this default: no delay, no error and no results.
    Reply reply;
    if (!replies.empty()) {
        // Taken before the sleep, so a transcription cancelled while waiting has still used up its
        // reply.
        reply = std::move(replies.front());
        replies.pop_front();
    }
    ++running;
    mostRunning = std::max(mostRunning, running);
    try {
        co_await clock_.sleep(reply.delay);
    } catch (const runtime::Cancelled&) {
        // Both ways out of the sleep lower the count, so running returns to 0 and mostRunning
        // keeps the peak.
        --running;
        ++transcriptionsCancelled;
        throw;
    }
    --running;
    if (reply.error) std::rethrow_exception(reply.error);
    co_return std::move(reply.results);
}

}  // namespace lark::fake
