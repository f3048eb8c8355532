#pragma once
// Small helpers the views share:
// - an English/German text as a QString, and a scoped watch of several observable fields with one
//   refresh function;
// - text functions through ICU: folding for search (case- and diacritic-insensitive, no
//   locale), grapheme counts, eliding a wrapped text at its head so that its end stays visible,
//   relative dates ("yesterday", "5 minutes ago"), counts with their plural forms and elapsed
//   times as m:ss.

#include <QFont>
#include <QString>

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "base/Localization.hpp"
#include "platform/PlatformWords.hpp"
#include "runtime/Observable.hpp"

namespace lark::ui {

inline QString localized(std::string_view english, std::string_view german) {
    return QString::fromStdString(localizedText(english, german));
}
inline QString localized(const TextPair& pair) { return localized(pair.english, pair.german); }
inline QString localized(const platform::PlatformWords::Pair& pair) {
    return localized(pair.english, pair.german);
}
// A title's English word inside a sentence ("Keyboard access" in "Allow keyboard access"); German
// nouns keep their capital.
inline QString inSentence(const platform::PlatformWords::Pair& title) {
    QString english = QString::fromStdString(title.english);
    if (english.size() > 1 && english.at(1).isLower()) english[0] = english.at(0).toLower();
    return localized(english.toStdString(), title.german);
}

// Calls `refresh` whenever any of the observed fields changes, for the life of `connections`.
template <class... Observed>
void watch(std::vector<runtime::Connection>& connections, const std::function<void()>& refresh,
           Observed&... observed) {
    (connections.push_back(observed.observe([refresh](const auto&) { refresh(); })), ...);
}

// `text` folded for comparison: case-folded and without diacritics ("Übersetzen" -> "ubersetzen"),
// the same in every locale.
QString foldedForSearch(const QString& text);

// The number of user-perceived characters (extended grapheme clusters): "é" written as e and a
// combining accent, a flag or a family emoji count as one.
int graphemeCount(const QString& text);

// `text` wrapped at `width` in `font`, cut at its head when it needs more than `maxLines` lines:
// the result is "…" followed by as much of the end of the text as fits in `maxLines` lines (cut
// at a character boundary). Text that fits comes back unchanged.
QString elidedHead(const QString& text, const QFont& font, double width, int maxLines);
// The same cut at its tail: as much of the beginning as fits in `maxLines` lines with "…" after it.
// Line separators (U+2028) break lines.
QString elidedTail(const QString& text, const QFont& font, double width, int maxLines);

// `date` relative to `now` in words of the interface language, with named days where the
// language has them: "now", "30 seconds ago", "yesterday", "in 2 hours" ("jetzt", "gestern",
// "vor 5 Minuten"). The largest unit that is at least one whole step is used.
QString relativeDate(std::chrono::system_clock::time_point date,
                     std::chrono::system_clock::time_point now);

// A count and its noun in the form the interface language's plural rules (ICU) choose for it:
// "1 word", "0 words", "2 words" / "1 Wort", "2 Wörter". The forms begin with their space.
QString countText(long long count, const TextPair& one, const TextPair& other);

// An elapsed time as minutes and two-digit seconds ("0:07", "12:30", "75:00"); negative times
// count as 0.
QString minutesSeconds(double seconds);

}  // namespace lark::ui
