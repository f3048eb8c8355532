#pragma once
// The on-device speech toolkit beside the Whisper component: end-to-end neural speaker
// diarisation (LS-EEND) of a whole recording, the download of its model into a folder of the
// models folder, the presence check of the Parakeet speech model (which this application never
// downloads but recognises, records and removes), and the toolkit's process-wide offline switch.
//
// Cancellation: preparing a diariser and processing a recording honour the awaiting task's
// cancellation and then end with runtime::Cancelled.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SourceLevels.hpp"
#include "runtime/Task.hpp"

namespace lark::platform {

// One stretch of speech that the diariser gives a speaker. Times are frames of the diariser's
// own step: start frame × frame duration is the start in seconds.
struct SpeakerSegment {
    int speakerIndex = 0;        // the diariser's number of the speaker
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;   // the frame just after the segment
    float frameDuration = 0.0f;  // seconds per frame
    bool isFinalized = true;     // false: tentative, the diariser may still change it

    bool operator==(const SpeakerSegment&) const = default;
};

struct DiarizedSpeaker {
    std::optional<std::string> name;  // none for a speaker the diariser does not know by name
    std::vector<SpeakerSegment> segments;

    bool operator==(const DiarizedSpeaker&) const = default;
};

// What the diariser found in a recording: its speakers, in the diariser's order.
struct DiarizationTimeline {
    std::vector<DiarizedSpeaker> speakers;

    bool operator==(const DiarizationTimeline&) const = default;
};

// Which model a diariser loads, and from where.
struct DiarizerModelRequest {
    // The training data of the model variant: DIHARD III.
    enum class Variant { dihard3 };
    // Where the model runs.
    enum class ComputeUnits { cpuAndNeuralEngine };

    Variant variant = Variant::dihard3;
    int stepMilliseconds = 100;
    ComputeUnits computeUnits = ComputeUnits::cpuAndNeuralEngine;
    // The model's folder; the toolkit fetches the model into it when it is not there yet (only
    // while the offline switch is off).
    std::filesystem::path folder;

    bool operator==(const DiarizerModelRequest&) const = default;
};

// A diariser with its model loaded and initialised.
class SpeakerDiarizer {
public:
    virtual ~SpeakerDiarizer() = default;
    // Diarises the whole recording at once: its mono samples at `sampleRate`, and how loud each
    // of the sources mixed into them was (a diariser may read either or both).
    virtual runtime::Task<DiarizationTimeline> process(std::vector<float> samples, int sampleRate,
                                                       SourceLevels levels) = 0;
};

class SpeechToolkit {
public:
    virtual ~SpeechToolkit() = default;

    // Whether the toolkit finds its Parakeet model of the "ultra" version complete in `folder`.
    virtual bool parakeetModelExists(const std::filesystem::path& folder) = 0;

    // While offline, the toolkit fetches nothing from the network. Process-wide.
    virtual void setOffline(bool offline) = 0;

    // Creates an end-to-end neural diariser with the toolkit's default settings, loads the
    // requested model (fetching it first when it is missing and the toolkit may go online) and
    // initialises the diariser with it. Throws the toolkit's errors.
    virtual runtime::Task<std::shared_ptr<SpeakerDiarizer>> prepareDiarizer(
        DiarizerModelRequest request) = 0;
};

}  // namespace lark::platform
