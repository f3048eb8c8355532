/*
 * Chooses the shown text by the error's dynamic type, so callers must catch by reference; a sliced
 * copy would miss both casts.
 */
#include "app/ErrorDescription.hpp"

#include "base/Localization.hpp"
#include "dictation/AsyncDeadline.hpp"
#include "dictation/WhisperEngine.hpp"

namespace lark {

std::string errorDescription(const std::exception& error) {
    if (dynamic_cast<const runtime::TimedOut*>(&error)) {
        return localizedText(AsyncDeadline::TimedOut::text);
    }
    if (dynamic_cast<const FileWriteError*>(&error)) return localizedText(FileWriteError::text);
    return error.what();
}

}  // namespace lark
