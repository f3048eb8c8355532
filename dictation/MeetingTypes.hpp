#pragma once
// What a meeting produces: its transcript in chunks, each with its time span and, once the
// speakers are known, the speaker's name; and the notes written from the transcript.

#include <optional>
#include <string>
#include <vector>

#include "app/Uuid.hpp"

namespace lark {

struct TranscriptChunk {
    Uuid id;
    double start = 0;  // seconds from the meeting's start
    double end = 0;
    std::string text;
    std::optional<std::string> speaker;
    bool operator==(const TranscriptChunk&) const = default;
};

struct MeetingNotes {
    std::string summary;
    std::vector<std::string> decisions;
    std::vector<std::string> tasks;
    bool operator==(const MeetingNotes&) const = default;
};

}  // namespace lark
