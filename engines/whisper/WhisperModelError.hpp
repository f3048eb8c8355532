#pragma once
// The error the Whisper engine throws for model files it cannot use: what() names the file and
// what is wrong with it.

#include "engines/compute/EngineError.hpp"

namespace lark::engines::whisper {

struct WhisperModelError : EngineError {
    using EngineError::EngineError;
};

}  // namespace lark::engines::whisper
