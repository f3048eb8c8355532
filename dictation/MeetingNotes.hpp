#pragma once
// The notes that the language model writes about a meeting: a summary, the decisions taken and
// the tasks agreed. The model is asked for them as one JSON object with the keys "summary"
// (string), "decisions" and "tasks" (arrays of strings); they are only ever read, never written.

#include <string>
#include <string_view>
#include <vector>

namespace lark {

struct MeetingNotes {
    std::string summary;
    std::vector<std::string> decisions;
    std::vector<std::string> tasks;

    bool operator==(const MeetingNotes&) const = default;
};

// The notes in the model's reply: the text from its first "{" to its last "}" decoded as a JSON
// object that has all three keys with their types (other keys are ignored; text around the
// braces, such as a code fence or an introduction, too). Anything else — no braces, a "}" only
// before the "{", malformed JSON, a missing key or a wrong type — gives notes whose summary is
// the whole reply, with no decisions and no tasks.
MeetingNotes parseMeetingNotes(std::string_view reply);

}  // namespace lark
