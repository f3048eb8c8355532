#pragma once
// The user's custom dictionary: words and phrases as the speech engine writes them, and the text
// to write instead. Applied to the cleaned-up transcript of every finished dictation.

#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.hpp"

namespace lark {

struct CustomDictionary {
    struct Entry {
        Uuid id;
        std::string heard;    // as the speech engine writes it
        std::string written;  // what replaces it

        bool operator==(const Entry&) const = default;
    };

    std::vector<Entry> entries;

    bool operator==(const CustomDictionary&) const = default;

    // The entries in list order, each on the result of the ones before: every whole-word,
    // case-insensitive occurrence of `heard` becomes `written`. In `written`, "$0" stands for
    // the matched text and a backslash makes the next character literal; everything else (a "$"
    // before other characters included) is inserted as it stands. Entries with an empty `heard`
    // or `written` are skipped.
    std::string apply(std::string_view text) const;
};

}  // namespace lark
