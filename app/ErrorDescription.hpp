#pragma once
// The text that the status lines show for a failure: the error's own description, in the user's
// language where the error has a text pair of ours.

#include <exception>
#include <string>

namespace lark {

// localizedText of the text pair of a deadline (AsyncDeadline::TimedOut, also the runtime's own
// timeout) or of a failed audio file write (FileWriteError); else what() as it stands.
std::string errorDescription(const std::exception& error);

}  // namespace lark
