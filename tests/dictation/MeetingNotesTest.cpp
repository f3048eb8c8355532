/*
 * Feeds parseMeetingNotes a table of replies and compares the notes that come back. Each NotesCase
 * row goes through one parameterised test, which takes one of two paths: a reply that decodes must
 * give exactly the listed notes, and any other must come back whole as the summary with both lists
 * empty. The parser is thus expected to report a bad reply through its result, not by throwing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/MeetingNotes.hpp"

using namespace lark;

namespace {

struct NotesCase {
    // Becomes the suffix of the test's name through the lambda at the end of the table, so it must
    // be unique there and made of characters GoogleTest accepts, such as letters and digits.
    const char* name;
    std::string reply;
    bool decodes;  // false: the whole reply becomes the summary
    // Compared only when decodes is true; the default lets the failing rows leave it out.
    MeetingNotes notes{};
};

const std::string object =
    R"({"summary": "We met.", "decisions": ["Ship on Friday"], "tasks": ["Anna: tests", "Ben: docs"]})";
const MeetingNotes objectNotes{"We met.", {"Ship on Friday"}, {"Anna: tests", "Ben: docs"}};

class ParseMeetingNotes : public testing::TestWithParam<NotesCase> {};

TEST_P(ParseMeetingNotes, DecodesTheObjectOrKeepsTheWholeReplyAsTheSummary) {
    const auto& c = GetParam();
    const auto notes = parseMeetingNotes(c.reply);
    if (c.decodes) {
        EXPECT_EQ(notes, c.notes);
    } else {
        // Nothing is trimmed or partly decoded: "Sure! {...} Done." without tasks keeps its prose
        // and braces in the summary, and its valid "S" is not picked out.
        EXPECT_EQ(notes, (MeetingNotes{c.reply, {}, {}}));
    }
}

// An empty summary and empty arrays still count as decoded, while a missing key or one element of
// the wrong type, such as the 2 in ["a", 2], rejects the whole object. Two complete objects in one
// reply are rejected too, rather than the first being taken.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseMeetingNotes,
    testing::Values(
        NotesCase{"JustTheObject", object, true, objectNotes},
        NotesCase{"ProseAroundTheObject",
                  "Here are the notes:\n" + object + "\nLet me know if you need more.", true,
                  objectNotes},
        NotesCase{"CodeFence", "```json\n" + object + "\n```", true, objectNotes},
        NotesCase{"EmptyArraysAndOtherKeys",
                  R"({"title": "x", "summary": "", "decisions": [], "tasks": [], "n": 3})", true,
                  MeetingNotes{"", {}, {}}},
        NotesCase{"NestedObjectUnderAnotherKeyIsIgnored",
                  R"({"summary": "S", "decisions": [], "tasks": ["T"], "meta": {"a": {"b": 1}}})",
                  true, MeetingNotes{"S", {}, {"T"}}},
        NotesCase{"BracesInsideStrings",
                  R"({"summary": "use {x} and }", "decisions": ["{"], "tasks": []})", true,
                  MeetingNotes{"use {x} and }", {"{"}, {}}},
        NotesCase{"UnicodeText",
                  R"({"summary": "Überblick \u2013 ok", "decisions": ["Größer"], "tasks": []})",
                  true, MeetingNotes{"Überblick \u2013 ok", {"Größer"}, {}}},
        NotesCase{"NoBraces", "We talked about the budget.", false},
        NotesCase{"Empty", "", false},
        NotesCase{"OnlyAnOpeningBrace", "Notes: { summary", false},
        NotesCase{"ClosingBraceBeforeOpening", "} nothing here {", false},
        NotesCase{"MissingTasks", R"(Sure! {"summary": "S", "decisions": []} Done.)", false},
        NotesCase{"SummaryNotAString", R"({"summary": 3, "decisions": [], "tasks": []})", false},
        NotesCase{"SummaryNull", R"({"summary": null, "decisions": [], "tasks": []})", false},
        NotesCase{"DecisionsAString", R"({"summary": "S", "decisions": "none", "tasks": []})",
                  false},
        NotesCase{"TaskNotAString", R"({"summary": "S", "decisions": [], "tasks": ["a", 2]})",
                  false},
        NotesCase{"NestedObjectAsATask",
                  R"({"summary": "S", "decisions": [], "tasks": [{"who": "Anna"}]})", false},
        NotesCase{"TwoObjects", object + " and also " + object, false},
        NotesCase{"MalformedJson", R"({"summary": "S", "decisions": [], "tasks": [],})", false},
        NotesCase{"InvalidUtf8", "{\"summary\": \"\xff\", \"decisions\": [], \"tasks\": []}",
                  false}),
    [](const testing::TestParamInfo<NotesCase>& info) { return std::string(info.param.name); });

}  // namespace
