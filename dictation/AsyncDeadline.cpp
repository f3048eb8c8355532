/*
 * Returns the timeout's English text from static storage, outliving the exception.
 */
#include "dictation/AsyncDeadline.hpp"

namespace lark::AsyncDeadline {

const char* TimedOut::what() const noexcept { return text.english.data(); }

}  // namespace lark::AsyncDeadline
