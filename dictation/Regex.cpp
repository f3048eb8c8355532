/*
 * Wraps ICU's compiled patterns for matching and replacing. The compiled pattern is shared and
 * unchanging, while each call creates its own matcher for the state of its search, which is what
 * lets threads share one object. ICU reports errors through a status code, and these methods turn
 * it into a null pointer, false or the unchanged text.
 */
#include "dictation/Regex.hpp"

namespace lark {

std::shared_ptr<const Regex> Regex::compile(const icu::UnicodeString& pattern,
                                            std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(pattern, flags, where, status));
    if (U_FAILURE(status) || !compiled) return nullptr;
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<const Regex>(new Regex(std::move(compiled)));
}

icu::UnicodeString Regex::escape(const icu::UnicodeString& literal) {
    icu::UnicodeString out;
    for (std::int32_t i = 0; i < literal.length(); ++i) {
        // Works on UTF-16 units: surrogates lie outside the ASCII ranges, so pairs are copied
        // intact. "a.b" becomes "a\.b".
        const char16_t c = literal.charAt(i);
        // Every ASCII punctuation mark gets a backslash: a backslash before a character that is
        // neither a letter nor a digit always stands for that character itself.
        const bool punctuation = (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') ||
                                 (c >= u'[' && c <= u'`') || (c >= u'{' && c <= u'~');
        if (punctuation) out.append(u'\\');
        out.append(c);
    }
    return out;
}

bool Regex::found(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status)) return false;
    const bool hit = matcher->find(status);
    return U_SUCCESS(status) && hit;
}

icu::UnicodeString Regex::replaceAll(const icu::UnicodeString& text,
                                     const icu::UnicodeString& replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status)) return text;
    icu::UnicodeString result = matcher->replaceAll(replacement, status);
    return U_SUCCESS(status) ? result : text;
}

icu::UnicodeString Regex::replaceEach(const icu::UnicodeString& text,
                                      const Replacer& replace) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out;
    std::int32_t copied = 0;
    // `copied` marks the end of the last match taken over. Replacing digits in "a1b2" copies "a",
    // replaces "1", copies "b" and replaces "2", leaving an empty rest.
    while (matcher->find(status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        if (U_FAILURE(status)) return text;
        out.append(text, copied, start - copied);
        // The match is passed as an alias of the text's buffer, not a copy.
        replace(out, text.tempSubStringBetween(start, end));
        copied = end;
    }
    // find() also returns false on an error, so the half-built output is discarded here.
    if (U_FAILURE(status)) return text;
    out.append(text, copied, text.length() - copied);
    return out;
}

icu::UnicodeString toUnicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace lark
