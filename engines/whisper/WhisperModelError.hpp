#pragma once
// The one error the Whisper engine throws for model files it cannot use: what() names the file
// and what is wrong with it.

#include <stdexcept>
#include <string>

namespace lark::engines::whisper {

struct WhisperModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A transcription asked to stop ended early.
struct WhisperStopped : std::runtime_error {
    WhisperStopped() : std::runtime_error("transcription stopped") {}
};

}  // namespace lark::engines::whisper
