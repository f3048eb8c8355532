#pragma once
// The rules that tidy the transcript of a finished dictation before it is polished or inserted:
// spoken self-corrections are cut out, filler words removed, the spacing tidied. Plain text
// functions without state; the patterns are compiled once, at first use.

#include <array>
#include <string>
#include <string_view>

namespace lark {

struct CustomDictionary;

class DictationCleanup {
public:
    // Removed as whole words, in any letter case, with one comma or period right after them.
    static constexpr std::array<std::string_view, 10> fillerWords{
        "äh", "ähm", "ähem", "hm", "hmm", "uh", "um", "er", "ähh", "uhm"};

    // Case-insensitive; each is cut out until the text no longer changes, the first before the
    // second. 1: "nicht X, sondern Y" keeps Y. 2: a clause taken back by a correction word
    // after its comma ("Anna, sorry Tom") keeps what follows the word.
    static constexpr std::array<std::string_view, 2> selfCorrectionPatterns{
        R"(\bnicht\s+[^,.]{1,60}?,?\s*sondern\s+)",
        R"(\b[^,.!?]{1,80}?,\s*(?:nein|nee|no|sorry|actually|wait|doch)\s+)"};

    static std::string removeSelfCorrections(std::string_view text);
    static std::string removeFillers(std::string_view text);
    // Runs of two or more whitespace characters become one space; whitespace before , . ; : ! ?
    // goes.
    static std::string tidySpacing(std::string_view text);

    // The whole chain for a finished dictation: self-corrections, fillers, spacing, the ends
    // trimmed of whitespace and line breaks, then the dictionary. The dictionary's output is not
    // trimmed again.
    static std::string cleanUp(std::string_view text, const CustomDictionary& dictionary);
};

}  // namespace lark
