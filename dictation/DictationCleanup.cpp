#include "dictation/DictationCleanup.hpp"

#include <memory>
#include <vector>

#include "app/TextTrim.hpp"
#include "dictation/CustomDictionary.hpp"
#include "dictation/Regex.hpp"

namespace lark {
namespace {

using Patterns = std::vector<std::shared_ptr<const Regex>>;  // a null entry did not compile

const Patterns& selfCorrections() {
    static const Patterns patterns = [] {
        Patterns out;
        for (auto source : DictationCleanup::selfCorrectionPatterns) {
            out.push_back(Regex::compile(toUnicode(source), UREGEX_CASE_INSENSITIVE));
        }
        return out;
    }();
    return patterns;
}

const Patterns& fillers() {
    static const Patterns patterns = [] {
        Patterns out;
        for (auto word : DictationCleanup::fillerWords) {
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
    for (const auto& pattern : selfCorrections()) {
        if (!pattern) continue;
        // Each cut can expose another correction: repeat until nothing changes.
        while (!text.isEmpty()) {
            auto next = pattern->replaceAll(text, icu::UnicodeString());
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
    auto cleaned = tidy(cutFillers(cutSelfCorrections(toUnicode(text))));
    return dictionary.apply(trimmed(toUtf8(cleaned)));
}

}  // namespace lark
