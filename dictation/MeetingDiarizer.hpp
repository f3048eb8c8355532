#pragma once
// Speakers for a meeting's transcript. The meeting is transcribed in timed chunks while it
// records; when it stops, the speech toolkit's diariser runs once over the whole recording (its
// samples, and how loud each of its sources was) and each chunk gets the speaker who talked most
// during it.
//
// MeetingDiarizer is a serial worker that the application model keeps for the life of the
// process. Its diariser is prepared once (the toolkit fetches its model into the "Diarization"
// folder of the models folder on first use) and then stays.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/MeetingTypes.hpp"
#include "platform/SpeechToolkit.hpp"
#include "runtime/SerialWorker.hpp"
#include "runtime/Task.hpp"

namespace lark {

class MeetingDiarizer {
public:
    static constexpr int sampleRate = 16000;

    // `modelFolder` is the "Diarization" folder of the models folder.
    MeetingDiarizer(runtime::Executor& pool, platform::SpeechToolkit& toolkit,
                    std::filesystem::path modelFolder);
    MeetingDiarizer(const MeetingDiarizer&) = delete;
    MeetingDiarizer& operator=(const MeetingDiarizer&) = delete;

    // Prepares the diariser unless it already is. The toolkit may go online only meanwhile: its
    // offline switch is off while the preparation runs and on again afterwards, whatever the
    // outcome. Throws the toolkit's error; nothing is kept then, so the next call tries again.
    runtime::Task<> prepare();

    // The chunks, each with the speaker who overlaps it most (see `labelled`), after diarising
    // all the meeting's samples, with the levels of its sources, at once. Without a prepared
    // diariser the chunks come back unchanged. Throws the toolkit's error.
    runtime::Task<std::vector<TranscriptChunk>> assignSpeakers(std::vector<TranscriptChunk> chunks,
                                                               std::vector<float> samples,
                                                               platform::SourceLevels levels);

    // The model the diariser loads: the DIHARD III variant with a 100 ms step, on the processor
    // and the neural engine, from the folder.
    static platform::DiarizerModelRequest modelRequest(std::filesystem::path folder);

    // Each chunk labelled with the speaker whose finalised segments overlap it by the longest
    // single stretch: speakers in the timeline's order, their segments in order, and a later
    // segment wins only with a strictly longer overlap, so ties go to the one met first. A
    // speaker without a name is "Speaker " and the segment's speaker index. A chunk that no
    // segment overlaps by more than zero gets no speaker. Tentative segments are ignored.
    static std::vector<TranscriptChunk> labelled(std::vector<TranscriptChunk> chunks,
                                                 const platform::DiarizationTimeline& timeline);

private:
    runtime::SerialWorker worker_;
    platform::SpeechToolkit& toolkit_;
    const std::filesystem::path modelFolder_;

    // only touched on worker_
    std::shared_ptr<platform::SpeakerDiarizer> diarizer_;
    std::size_t preparing_ = 0;  // preparations that have the toolkit online
};

}  // namespace lark
