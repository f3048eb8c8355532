#pragma once
// The language the user speaks: automatic detection or one of 57 languages, each with the code
// handed to the speech engine and its English and German name. Stored under its case name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lark {

enum class SpeechChoice : std::uint8_t {
    automatic, german, english, french, spanish, italian, portuguese, dutch, polish, swedish,
    danish, finnish, greek, czech, slovak, slovenian, croatian, romanian, hungarian, bulgarian,
    estonian, latvian, lithuanian, maltese, russian, ukrainian, irish, japanese, chinese, korean,
    arabic, turkish, indonesian, vietnamese, hebrew, hindi, thai, malay, persian, urdu, bengali,
    tamil, cantonese, tagalog, catalan, norwegian, afrikaans, welsh, basque, icelandic, serbian,
    macedonian, albanian, azerbaijani, armenian, georgian, swahili, galician
};

struct SpeechChoiceInfo {
    std::optional<std::string_view> code;  // for the speech engine; none for automatic
    std::string_view englishName;
    std::string_view germanName;
    bool operator==(const SpeechChoiceInfo&) const = default;
};

const SpeechChoiceInfo& info(SpeechChoice choice);
// The code the speech engine decodes in; none for automatic detection.
std::optional<std::string> languageCode(SpeechChoice choice);
// The name shown to the user: the English or German name, as localizedText picks.
std::string shownName(SpeechChoice choice);

// The stored name, which is also the choice's identity in lists.
std::string_view caseName(SpeechChoice choice);
// The choice stored under that exact name; none for any other text.
std::optional<SpeechChoice> speechChoiceNamed(std::string_view name);
// Every choice, automatic first, in the order every list of choices keeps.
std::span<const SpeechChoice> allSpeechChoices();

}  // namespace lark
