/*
 * Answers each diariser request with a new level-based diariser, ignoring the model request and
 * checking for cancellation before anything is created.
 */
#include "platform/linux/SourceLevelSpeechToolkit.hpp"

#include "dictation/SourceLevelDiarizer.hpp"

namespace lark::linux_ {

runtime::Task<std::shared_ptr<platform::SpeakerDiarizer>> SourceLevelSpeechToolkit::prepareDiarizer(
    platform::DiarizerModelRequest) {
    co_await runtime::throwIfCancelled();
    co_return std::make_shared<SourceLevelDiarizer>();
}

}  // namespace lark::linux_
