#pragma once
// Reading the meeting notes out of the language model's reply.

#include <string_view>

#include "dictation/MeetingTypes.hpp"

namespace lark {

// The notes in the model's reply: the text from its first "{" to its last "}" decoded as a JSON
// object that has all three keys with their types (other keys are ignored; text around the
// braces, such as a code fence or an introduction, too). Anything else — no braces, a "}" only
// before the "{", malformed JSON, a missing key or a wrong type — gives notes whose summary is
// the whole reply, with no decisions and no tasks.
MeetingNotes parseMeetingNotes(std::string_view reply);

}  // namespace lark
