/*
 * Reads the user's locale from the environment and lets ICU interpret it, once for the language of
 * texts and once for number formats.
 */
#include "base/Localization.hpp"

#include <cstdlib>

#include <unicode/locid.h>

namespace lark {

std::string localeLanguageCode() {
    // The first variable that is set and not empty decides alone: with LC_ALL=C and
    // LANG=de_DE.UTF-8 the loop returns at LC_ALL, and the texts are English.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        // "C" and "POSIX" name no language; ICU would read them as American English, which
        // chooses the same texts.
        const icu::Locale locale = icu::Locale::createCanonical(value);
        if (locale.isBogus()) return {};
        return locale.getLanguage();
    }
    return {};
}

std::string formattingLocale() {
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        const icu::Locale locale = icu::Locale::createCanonical(value);
        const std::string language = locale.isBogus() ? "" : locale.getLanguage();
        // The names are compared in lower case, the form in which ICU gives a language code.
        if (language.empty() || language == "c" || language == "posix") return {};
        return locale.getName();
    }
    return {};
}

std::string localizedText(std::string_view english, std::string_view german) {
    return std::string(localeLanguageCode() == "de" ? german : english);
}

}  // namespace lark
