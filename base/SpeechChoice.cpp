/*
 * Answers questions about a spoken-language choice from one constant table whose rows follow the
 * enumeration. A choice leads to its row, and from there to the stored name, the engine's code or
 * the English and German names. The way back, from a stored name to a choice, uses the same table,
 * so both directions share one spelling. Nothing here changes at run time.
 */
#include "base/SpeechChoice.hpp"

#include <array>

#include "base/CaseNames.hpp"
#include "base/Localization.hpp"

namespace lark {
namespace {

// Pairs the name a choice is stored under with what info() hands out. Changing a name here leaves
// texts already stored under the old one without a match in speechChoiceNamed.
struct Row {
    std::string_view name;
    SpeechChoiceInfo info;
};

// In the order of the enumeration.
constexpr std::array<Row, 58> rows{{
    {"automatic", {std::nullopt, "Automatic", "Automatisch"}},
    {"german", {"de", "German", "Deutsch"}},
    {"english", {"en", "English", "Englisch"}},
    {"french", {"fr", "French", "Französisch"}},
    {"spanish", {"es", "Spanish", "Spanisch"}},
    {"italian", {"it", "Italian", "Italienisch"}},
    {"portuguese", {"pt", "Portuguese", "Portugiesisch"}},
    {"dutch", {"nl", "Dutch", "Niederländisch"}},
    {"polish", {"pl", "Polish", "Polnisch"}},
    {"swedish", {"sv", "Swedish", "Schwedisch"}},
    {"danish", {"da", "Danish", "Dänisch"}},
    {"finnish", {"fi", "Finnish", "Finnisch"}},
    {"greek", {"el", "Greek", "Griechisch"}},
    {"czech", {"cs", "Czech", "Tschechisch"}},
    {"slovak", {"sk", "Slovak", "Slowakisch"}},
    {"slovenian", {"sl", "Slovenian", "Slowenisch"}},
    {"croatian", {"hr", "Croatian", "Kroatisch"}},
    {"romanian", {"ro", "Romanian", "Rumänisch"}},
    {"hungarian", {"hu", "Hungarian", "Ungarisch"}},
    {"bulgarian", {"bg", "Bulgarian", "Bulgarisch"}},
    {"estonian", {"et", "Estonian", "Estnisch"}},
    {"latvian", {"lv", "Latvian", "Lettisch"}},
    {"lithuanian", {"lt", "Lithuanian", "Litauisch"}},
    {"maltese", {"mt", "Maltese", "Maltesisch"}},
    {"russian", {"ru", "Russian", "Russisch"}},
    {"ukrainian", {"uk", "Ukrainian", "Ukrainisch"}},
    {"irish", {"ga", "Irish", "Irisch"}},
    {"japanese", {"ja", "Japanese", "Japanisch"}},
    {"chinese", {"zh", "Chinese", "Chinesisch"}},
    {"korean", {"ko", "Korean", "Koreanisch"}},
    {"arabic", {"ar", "Arabic", "Arabisch"}},
    {"turkish", {"tr", "Turkish", "Türkisch"}},
    {"indonesian", {"id", "Indonesian", "Indonesisch"}},
    {"vietnamese", {"vi", "Vietnamese", "Vietnamesisch"}},
    {"hebrew", {"he", "Hebrew", "Hebräisch"}},
    {"hindi", {"hi", "Hindi", "Hindi"}},
    {"thai", {"th", "Thai", "Thailändisch"}},
    {"malay", {"ms", "Malay", "Malaiisch"}},
    {"persian", {"fa", "Persian", "Persisch"}},
    {"urdu", {"ur", "Urdu", "Urdu"}},
    {"bengali", {"bn", "Bengali", "Bengalisch"}},
    {"tamil", {"ta", "Tamil", "Tamil"}},
    {"cantonese", {"yue", "Cantonese", "Kantonesisch"}},
    {"tagalog", {"tl", "Tagalog", "Tagalog"}},
    {"catalan", {"ca", "Catalan", "Katalanisch"}},
    {"norwegian", {"no", "Norwegian", "Norwegisch"}},
    {"afrikaans", {"af", "Afrikaans", "Afrikaans"}},
    {"welsh", {"cy", "Welsh", "Walisisch"}},
    {"basque", {"eu", "Basque", "Baskisch"}},
    {"icelandic", {"is", "Icelandic", "Isländisch"}},
    {"serbian", {"sr", "Serbian", "Serbisch"}},
    {"macedonian", {"mk", "Macedonian", "Mazedonisch"}},
    {"albanian", {"sq", "Albanian", "Albanisch"}},
    {"azerbaijani", {"az", "Azerbaijani", "Aserbaidschanisch"}},
    {"armenian", {"hy", "Armenian", "Armenisch"}},
    {"georgian", {"ka", "Georgian", "Georgisch"}},
    {"swahili", {"sw", "Swahili", "Swahili"}},
    {"galician", {"gl", "Galician", "Galicisch"}},
}};

// The last enumerator's value plus one must equal the table's size: galician is 57, so there are
// 58 rows. An enumerator inserted before it without a larger table stops the build. The check sees
// the count, not the order, and an enumerator appended after galician has to take its place here.
static_assert(static_cast<std::size_t>(SpeechChoice::galician) + 1 == rows.size());
constexpr auto choices = allCases<SpeechChoice>(rows);

}  // namespace

const SpeechChoiceInfo& info(SpeechChoice choice) { return rowOf(rows, choice).info; }

std::string shownName(SpeechChoice choice) {
    const auto& i = info(choice);
    // The English name goes first: for SpeechChoice::german the pair is "German" and "Deutsch".
    return localizedText(i.englishName, i.germanName);
}

std::optional<std::string> languageCode(SpeechChoice choice) {
    const auto code = info(choice).code;
    // Only automatic has no code. The others yield a string of the caller's own: german gives
    // "de", cantonese gives "yue", so a code is not always two letters long.
    if (!code) return std::nullopt;
    return std::string(*code);
}

std::string_view caseName(SpeechChoice choice) { return rowOf(rows, choice).name; }

std::optional<SpeechChoice> speechChoiceNamed(std::string_view name) {
    return caseNamed<SpeechChoice>(rows, name);
}

// The span views a constant that lasts as long as the program, so callers may keep it.
std::span<const SpeechChoice> allSpeechChoices() { return choices; }

}  // namespace lark
