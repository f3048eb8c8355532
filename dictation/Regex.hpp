#pragma once
// A compiled regular expression with ICU's syntax and semantics: Unicode word boundaries ("\b"
// treats letters such as "ä", marks and digits as word characters), Unicode case folding, lazy
// quantifiers. Compile each pattern once and keep it: a Regex is immutable and may be used from
// several threads at once.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lark {

class Regex {
public:
    // None when the pattern does not compile. `flags` are ICU's (UREGEX_CASE_INSENSITIVE, ...).
    static std::shared_ptr<const Regex> compile(const icu::UnicodeString& pattern,
                                                std::uint32_t flags = 0);

    // `literal` with every character that means something in a pattern escaped, so that the
    // pattern matches exactly that text.
    static icu::UnicodeString escape(const icu::UnicodeString& literal);

    // Whether the text holds a match. False also when matching fails (the matcher's own limits).
    bool found(const icu::UnicodeString& text) const;

    // Every match, left to right and without overlaps, replaced by `replacement`, an ICU
    // template ("$1" is the first group, a backslash makes the next character literal). When
    // matching fails midway (the matcher's own limits), the text is returned unchanged.
    icu::UnicodeString replaceAll(const icu::UnicodeString& text,
                                  const icu::UnicodeString& replacement) const;

    // As above, but `replace` appends what stands for each match (given as its text) to `out`.
    using Replacer = std::function<void(icu::UnicodeString& out, const icu::UnicodeString& match)>;
    icu::UnicodeString replaceEach(const icu::UnicodeString& text, const Replacer& replace) const;

private:
    explicit Regex(std::unique_ptr<icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}

    std::unique_ptr<icu::RegexPattern> pattern_;
};

// Conversions between the core's UTF-8 texts and ICU's UTF-16 ones (ill-formed UTF-8 becomes
// U+FFFD).
icu::UnicodeString toUnicode(std::string_view utf8);
std::string toUtf8(const icu::UnicodeString& text);

}  // namespace lark
