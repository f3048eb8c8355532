#pragma once
// How loud each source of a recording was, frame by frame, before the sources were mixed onto
// the recording's one timeline: the root mean square of the source's own samples in each frame.
// The microphone and the computer's sound are apart here, which the mixed samples no longer are.

#include <vector>

namespace lark::platform {

struct SourceLevels {
    float frameDuration = 0.05f;  // seconds per frame; frame k starts at k × frameDuration
    // One level per frame of the recording (the last frame may be shorter than the others), for
    // each source that wrote to the recording; empty for a source that wrote nothing to it (the
    // system audio of a meeting that records only the microphone). Both tracks, when present,
    // have the same length. A frame the source did not write to has level 0.
    std::vector<float> microphone;
    std::vector<float> systemAudio;

    bool operator==(const SourceLevels&) const = default;
};

}  // namespace lark::platform
