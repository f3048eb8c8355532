#pragma once
// The error the Whisper engine throws for model files it cannot use: what() names the file and
// what is wrong with it.

#include <string>
#include <utility>

#include "engines/compute/EngineError.hpp"

namespace lark::engines::whisper {

struct WhisperModelError : EngineError {
    using EngineError::EngineError;
};

// Runs one step of reading `file` (see engines::readingFile) with this engine's error.
template <class Step>
auto readingFile(const std::string& file, Step&& step) -> decltype(step()) {
    return engines::readingFile<WhisperModelError>(file, std::forward<Step>(step));
}

}  // namespace lark::engines::whisper
