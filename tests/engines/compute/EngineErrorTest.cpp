#include "engines/compute/EngineError.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace lark::engines {
namespace {

struct OtherError : EngineError {
    using EngineError::EngineError;
};

template <class Error = EngineError, class Step>
std::string failure(Step step) {
    try {
        readingFile<Error>("model.bin", step);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// What a load step throws reaches the caller as the engine's error naming the file: memory
// exhausted by sizes a file claims, and any other standard exception; the engine's own errors
// and a stop pass unchanged.
TEST(EngineError, AStepOfReadingAFileFailsWithTheFileNamed) {
    EXPECT_EQ(failure([]() -> int { throw std::bad_alloc(); }), "model.bin: not enough memory to read it");
    EXPECT_EQ(failure<OtherError>([]() -> int { throw std::length_error("vector::reserve"); }),
              "model.bin: cannot be read (vector::reserve)");
    EXPECT_EQ(failure<OtherError>([]() -> int { throw OtherError("model.bin: offset 7 lies outside"); }),
              "model.bin: offset 7 lies outside");
    EXPECT_THROW(readingFile("model.bin", []() -> int { throw Stopped(); }), Stopped);
    EXPECT_EQ(readingFile("model.bin", [] { return 42; }), 42);
}

}  // namespace
}  // namespace lark::engines
