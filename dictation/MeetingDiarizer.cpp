/*
 * Loads a speaker model on request and uses it to name the speaker of each transcript chunk. A
 * prepare must have succeeded before assignSpeakers can label anything; until then the chunks come
 * back unchanged. Both enter the same worker before they touch the shared model, and labelling is
 * a plain comparison of time ranges.
 */
#include "dictation/MeetingDiarizer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace lark {

MeetingDiarizer::MeetingDiarizer(runtime::Executor& pool, platform::SpeechToolkit& toolkit,
                                 std::filesystem::path modelFolder)
    : worker_(pool), toolkit_(toolkit), modelFolder_(std::move(modelFolder)) {}

platform::DiarizerModelRequest MeetingDiarizer::modelRequest(std::filesystem::path folder) {
    platform::DiarizerModelRequest request;
    request.variant = platform::DiarizerModelRequest::Variant::dihard3;
    request.stepMilliseconds = 100;
    request.computeUnits = platform::DiarizerModelRequest::ComputeUnits::cpuAndNeuralEngine;
    request.folder = std::move(folder);
    return request;
}

runtime::Task<> MeetingDiarizer::prepare() {
    co_await worker_.enter();
    if (diarizer_) co_return;

    // The toolkit may fetch its model now. Two preparations may overlap (each gives the worker
    // up while it waits): the switch goes on again when the last of them ends.
    ++preparing_;
    toolkit_.setOffline(false);
    auto request = modelRequest(modelFolder_);
    std::shared_ptr<platform::SpeakerDiarizer> prepared;
    std::exception_ptr error;
    try {
        prepared = co_await toolkit_.prepareDiarizer(std::move(request));
    } catch (...) {
        // Held back rather than thrown on at once, so the count and the offline switch are put
        // right after a failure too.
        error = std::current_exception();
    }
    // With two preparations under way the count is 2; the first to end leaves 1 and the toolkit
    // stays online for the other, whose end brings 0.
    if (--preparing_ == 0) toolkit_.setOffline(true);

    if (error) std::rethrow_exception(error);
    // Of two overlapping preparations the first to succeed supplies the model; the later result is
    // dropped.
    if (!diarizer_) diarizer_ = std::move(prepared);
}

runtime::Task<std::vector<TranscriptChunk>> MeetingDiarizer::assignSpeakers(
    std::vector<TranscriptChunk> chunks, std::vector<float> samples,
    platform::SourceLevels levels) {
    co_await worker_.enter();
    if (!diarizer_) co_return chunks;
    // A reference of its own keeps the model alive while this task is suspended in process.
    const auto diarizer = diarizer_;
    const auto timeline =
        co_await diarizer->process(std::move(samples), sampleRate, std::move(levels));
    co_return labelled(std::move(chunks), timeline);
}

// The longest overlap with a single segment wins; a speaker's segments are not added up. For a
// chunk from 10 to 14 s, one segment from 11 to 13 s (2 s) beats another speaker's 9 to 11.5 s and
// 12.5 to 15 s (1.5 s each).
std::vector<TranscriptChunk> MeetingDiarizer::labelled(
    std::vector<TranscriptChunk> chunks, const platform::DiarizationTimeline& timeline) {
    for (auto& chunk : chunks) {
        double best = 0;
        std::optional<std::string> label;
        for (const auto& speaker : timeline.speakers) {
            for (const auto& segment : speaker.segments) {
                if (!segment.isFinalized) continue;
                // The toolkit's frame arithmetic is single precision.
                const float segmentStart =
                    static_cast<float>(segment.startFrame) * segment.frameDuration;
                const float segmentEnd =
                    static_cast<float>(segment.endFrame) * segment.frameDuration;
                const double overlap = std::min(chunk.end, static_cast<double>(segmentEnd)) -
                                       std::max(chunk.start, static_cast<double>(segmentStart));
                // Ranges that merely touch give 0 and ranges apart give a negative value, so
                // neither counts. On a tie the segment met first stays.
                if (overlap > best) {
                    best = overlap;
                    label = speaker.name && !speaker.name->empty()
                                ? *speaker.name
                                : "Speaker " + std::to_string(segment.speakerIndex);
                }
            }
        }
        // A chunk that no finalized segment overlaps ends up without a speaker, even if it came
        // with one.
        chunk.speaker = std::move(label);
    }
    return chunks;
}

}  // namespace lark
