/*
 * Describes each rewrite action by one table row: its stored name, its title in two languages and
 * its instruction in English. The lookups go from action to row, and caseNamed goes back from a
 * name to the action. Only translate builds its instruction at run time, from the target language.
 */
#include "app/RewriteAction.hpp"

#include <array>

#include "base/CaseNames.hpp"
#include "base/Localization.hpp"

namespace lark {
namespace {

struct Row {
    std::string_view name;
    TextPair title;
    std::string_view instruction;  // empty for translate, whose instruction names the target
};

constexpr std::array<Row, 8> rows{{
    {"improve", {"Improve writing", "Schreiben verbessern"},
     "Fix grammar, punctuation, and clarity. Keep the meaning and the language."},
    {"shorten", {"Shorten", "Kürzen"}, "Shorten the text. Keep the meaning and the language."},
    {"expand", {"Expand", "Erweitern"},
     "Expand the text slightly so it reads as a complete message. Keep the language."},
    {"professional", {"Make professional", "Professionell"},
     "Rewrite in a professional tone. Keep the language."},
    {"casual", {"Make casual", "Locker"}, "Rewrite in a casual tone. Keep the language."},
    {"bullets", {"Bullet list", "Aufzählung"},
     "Turn the text into a short bullet list. Keep the language."},
    {"tasks", {"To-do list", "Aufgaben"}, "Turn the text into a to-do list. Keep the language."},
    {"translate", {"Translate", "Übersetzen"}, ""},
}};

// Ties the table to the enum's end: translate has the value 7, and 7 + 1 must equal the 8 rows.
// Swapped rows would still pass, so their order needs care.
static_assert(static_cast<std::size_t>(RewriteAction::translate) + 1 == rows.size());
constexpr auto actions = allCases<RewriteAction>(rows);

}  // namespace

std::string title(RewriteAction action) { return localizedText(rowOf(rows, action).title); }

// The target matters for translate alone; the other actions ignore it.
std::string instruction(RewriteAction action, SpeechChoice target) {
    if (action == RewriteAction::translate) {
        return "Translate the text into " + shownName(target) + ". Return only the translation.";
    }
    return std::string(rowOf(rows, action).instruction);
}

// The view points at a literal in the table, so it stays valid for the whole run.
std::string_view caseName(RewriteAction action) { return rowOf(rows, action).name; }

std::optional<RewriteAction> rewriteActionNamed(std::string_view name) {
    return caseNamed<RewriteAction>(rows, name);
}

std::span<const RewriteAction> allRewriteActions() { return actions; }

}  // namespace lark
