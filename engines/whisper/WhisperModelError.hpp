#pragma once
// The error the Whisper engine throws for model files it cannot use: what() names the file and
// what is wrong with it.

#include <exception>
#include <new>
#include <string>

#include "engines/compute/EngineError.hpp"

namespace lark::engines::whisper {

struct WhisperModelError : EngineError {
    using EngineError::EngineError;
};

// Runs one step of reading `file`: a standard exception other than the engine's own (memory
// exhausted by sizes the file claims, a length error) becomes a WhisperModelError naming the file.
template <class Step>
auto readingFile(const std::string& file, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const EngineError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw WhisperModelError(file + ": not enough memory to read it");
    } catch (const std::exception& e) {
        throw WhisperModelError(file + ": cannot be read (" + e.what() + ")");
    }
}

}  // namespace lark::engines::whisper
