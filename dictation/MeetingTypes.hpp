#pragma once
// What a meeting produces: its transcript in chunks, each with its time span and, once the
// speakers are known, the speaker's name; and the notes written from the transcript.

#include <optional>
#include <string>
#include <vector>

#include "base/Uuid.hpp"

namespace lark {

// One timed piece of a meeting's transcript. Times are positions in the meeting's recording
// (16000 samples a second) in seconds: `start` of its first sample, `end` just after its last.
struct TranscriptChunk {
    Uuid id;
    double start = 0;
    double end = 0;
    std::string text;
    // None until the meeting is stopped, and when no speaker overlaps the chunk.
    std::optional<std::string> speaker;
    bool operator==(const TranscriptChunk&) const = default;
};

// The notes the language model writes about a meeting: a summary, the decisions taken and the
// tasks agreed. The model is asked for them as one JSON object with the keys "summary" (string),
// "decisions" and "tasks" (arrays of strings); they are only ever read, never written.
struct MeetingNotes {
    std::string summary;
    std::vector<std::string> decisions;
    std::vector<std::string> tasks;
    bool operator==(const MeetingNotes&) const = default;
};

}  // namespace lark
