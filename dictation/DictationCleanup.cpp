/*
 * Cleans a finished transcript by running regular expressions over one ICU string. cleanUp
 * converts the text once, sends it through the cutting and spacing steps, and only then goes back
 * to UTF-8 for trimming and the dictionary; the other public functions run a single step on its
 * own. The compiled patterns sit in function-local statics shared by all calls. A pattern that did
 * not compile is skipped, so its rule then has no effect.
 */
#include "dictation/DictationCleanup.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "base/TextTrim.hpp"
#include "dictation/CustomDictionary.hpp"
#include "dictation/Regex.hpp"

namespace lark {
namespace {

using Patterns = std::vector<std::shared_ptr<const Regex>>;  // a null entry did not compile

// A self-correction pattern and the stretch that ends every one of its matches. That stretch is
// quick to look for, so a text without it skips the pattern (the pass that only confirms that
// nothing changed included).
struct SelfCorrection {
    std::shared_ptr<const Regex> pattern;
    std::shared_ptr<const Regex> ending;
};

const std::vector<SelfCorrection>& selfCorrections() {
    static const std::vector<SelfCorrection> patterns = [] {
        // Entry i must match the tail of entry i in selfCorrectionPatterns. If the two drift
        // apart, the quick check skips texts that the full pattern would have matched.
        constexpr std::array<std::string_view, 2> endings{
            R"(sondern\s)", R"(,\s*(?:nein|nee|no|sorry|actually|wait|doch)\s)"};
        std::vector<SelfCorrection> out;
        for (std::size_t i = 0; i < endings.size(); ++i) {
            out.push_back(
                {Regex::compile(toUnicode(DictationCleanup::selfCorrectionPatterns[i]),
                                UREGEX_CASE_INSENSITIVE),
                 Regex::compile(toUnicode(endings[i]), UREGEX_CASE_INSENSITIVE)});
        }
        return out;
    }();
    return patterns;
}

const Patterns& fillers() {
    static const Patterns patterns = [] {
        Patterns out;
        for (auto word : DictationCleanup::fillerWords) {
            // Escaping keeps the word literal. "um" becomes (?i)\bum\b[,.]?, which takes "um," out
            // of "so um, yes" but leaves "umbrella" alone; the two spaces left over are closed
            // later by tidy.
            icu::UnicodeString source(u"(?i)\\b");
            source.append(Regex::escape(toUnicode(word))).append(u"\\b[,.]?");
            out.push_back(Regex::compile(source));
        }
        return out;
    }();
    return patterns;
}

struct Spacing {
    std::shared_ptr<const Regex> runs = Regex::compile(u"\\s{2,}");
    std::shared_ptr<const Regex> beforePunctuation = Regex::compile(u"\\s+([,.;:!?])");
};

const Spacing& spacing() {
    static const Spacing patterns;
    return patterns;
}

icu::UnicodeString cutSelfCorrections(icu::UnicodeString text) {
    for (const auto& [pattern, ending] : selfCorrections()) {
        if (!pattern) continue;
        // Each cut can expose another correction: repeat until nothing changes.
        while (!text.isEmpty()) {
            if (ending && !ending->found(text)) break;
            auto next = pattern->replaceAll(text, icu::UnicodeString());
            // Replacing by nothing can only shorten the text, so the loop is sure to end.
            if (next == text) break;
            text = std::move(next);
        }
    }
    return text;
}

icu::UnicodeString cutFillers(icu::UnicodeString text) {
    for (const auto& pattern : fillers()) {
        if (pattern) text = pattern->replaceAll(text, icu::UnicodeString());
    }
    return text;
}

icu::UnicodeString tidy(icu::UnicodeString text) {
    const auto& patterns = spacing();
    // Runs are closed first: "Tom  , yes" becomes "Tom , yes" and then "Tom, yes". A lone line
    // break between words stays, because a run needs two characters.
    if (patterns.runs) text = patterns.runs->replaceAll(text, u" ");
    if (patterns.beforePunctuation) text = patterns.beforePunctuation->replaceAll(text, u"$1");
    return text;
}

}  // namespace

std::string DictationCleanup::removeSelfCorrections(std::string_view text) {
    return toUtf8(cutSelfCorrections(toUnicode(text)));
}

std::string DictationCleanup::removeFillers(std::string_view text) {
    return toUtf8(cutFillers(toUnicode(text)));
}

std::string DictationCleanup::tidySpacing(std::string_view text) {
    return toUtf8(tidy(toUnicode(text)));
}

std::string DictationCleanup::cleanUp(std::string_view text, const CustomDictionary& dictionary) {
    // Corrections go before fillers because a filler takes its comma along: "Tom um, sorry Anna"
    // would lose the comma that the second correction pattern looks for.
    auto cleaned = tidy(cutFillers(cutSelfCorrections(toUnicode(text))));
    return dictionary.apply(trimmed(toUtf8(cleaned)));
}

}  // namespace lark
