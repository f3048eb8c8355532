#pragma once
// Who spoke in a meeting that recorded both the microphone and the computer's sound: the user at
// this computer speaks into the microphone, the people on the call come out of the computer. No
// model is needed for that split, only how loud each source was, frame by frame, before the two
// were mixed (platform::SourceLevels).
//
// Each frame belongs to at most one side:
//   - the user, when the microphone speaks and is louder than the computer's sound around that
//     frame by `marginDb` — so that the microphone's echo of the loudspeakers, which is quieter
//     than what the computer played and may come a little late, never counts as the user;
//   - else the others, when the computer's sound is not silent;
//   - else no one.
// A source "speaks" in a frame when its level is above its activity threshold:
// `thresholdAboveNoiseDb` over its noise floor (the level that a tenth of its frames stay below),
// no lower than `silenceDb` and no higher than `speechDb`. Each side's frames then become segments: pauses of
// up to `bridgeSeconds` within one side's speech are closed, and what stays shorter than
// `shortestSeconds` (a click, a cough, a stray frame of echo) is dropped.
//
// The timeline names the two speakers in the user's language: "Me" / "Ich" (index 0) and
// "Others" / "Andere" (index 1), each listed only when it has a segment. A recording of one
// source alone cannot tell people apart: its timeline has no speakers.

#include <vector>

#include "platform/SpeechToolkit.hpp"

namespace lark {

class SourceLevelDiarizer final : public platform::SpeakerDiarizer {
public:
    static constexpr float marginDb = 6;
    static constexpr float echoWindowSeconds = 0.2f;  // before and after the frame
    static constexpr float thresholdAboveNoiseDb = 12;
    static constexpr float silenceDb = -60;
    static constexpr float speechDb = -35;
    static constexpr float bridgeSeconds = 1.0f;
    static constexpr float shortestSeconds = 0.15f;

    static constexpr int userIndex = 0;
    static constexpr int othersIndex = 1;

    // Reads only the levels; the samples and their rate are not needed.
    runtime::Task<platform::DiarizationTimeline> process(std::vector<float> samples, int sampleRate,
                                                         platform::SourceLevels levels) override;

    static platform::DiarizationTimeline timeline(const platform::SourceLevels& levels);
};

}  // namespace lark
