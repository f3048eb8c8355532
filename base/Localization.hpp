#pragma once
// Every text the user sees exists in English and German; the language of the user's locale picks
// one of the two at the moment the text is shown.

#include <string>
#include <string_view>

namespace lark {

// An English text with its German counterpart, chosen by localizedText when it is shown.
struct TextPair {
    std::string_view english;
    std::string_view german;
    bool operator==(const TextPair&) const = default;
};

// The German text when the language of the user's locale is German, else the English one (also
// when the locale names no language). The locale is asked afresh at every call.
std::string localizedText(std::string_view english, std::string_view german);
inline std::string localizedText(const TextPair& pair) {
    return localizedText(pair.english, pair.german);
}

// The language code of the user's locale for messages ("de" for "de_AT.UTF-8"), empty when the
// locale names none. From LC_ALL, else LC_MESSAGES, else LANG, as the C library chooses.
std::string localeLanguageCode();

// The locale that numbers are formatted in ("de_DE" for "de_DE.UTF-8"), from LC_ALL, else
// LC_NUMERIC, else LANG; empty (ICU's root locale: "1,234.5") when none is set or it names no
// language ("C", "POSIX").
std::string formattingLocale();

}  // namespace lark
