/*
 * Turns texts, dates and numbers into strings for display or search, with no changing state
 * between calls. ICU supplies character boundaries, normalization, plural rules and relative
 * dates, while Qt's text layout does the wrapping. Both eliding functions return a text that fits
 * as it is; otherwise they binary-search the grapheme boundaries for the cut that keeps the most
 * text, laying out a candidate at each step. Where ICU reports a failure, a plainer result is
 * returned instead of an error.
 */
#include "ui/Text.hpp"

#include <QTextLayout>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/plurrule.h>
#include <unicode/reldatefmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace lark::ui {

namespace {

icu::UnicodeString toIcu(const QString& s) {
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()),
                              static_cast<int32_t>(s.size()));
}

QString fromIcu(const icu::UnicodeString& s) {
    // The buffer need not end in a null character, so the length is passed along.
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// The offsets at which a new grapheme cluster begins, the end included.
std::vector<int> graphemeStarts(const QString& text) {
    std::vector<int> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        // Without a break iterator every UTF-16 unit counts as a character; the loop includes
        // text.size() to keep the end in the list.
        for (int i = 0; i <= text.size(); ++i) out.push_back(i);
        return out;
    }
    const icu::UnicodeString u = toIcu(text);
    it->setText(u);
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) out.push_back(p);
    return out;
}

int linesNeeded(const QString& text, const QFont& font, double width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text this line takes, and so where the next createLine
        // starts.
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

}  // namespace

QString foldedForSearch(const QString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return text.toCaseFolded();
    icu::UnicodeString decomposed = nfd->normalize(toIcu(text), status);
    if (U_FAILURE(status)) return text.toCaseFolded();
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Decomposing first turns "Ü" into U and a combining mark, and only the mark is dropped
        // here. Folding then gives "u", and the final NFC pass rejoins what NFD split but must
        // stay together, such as Hangul syllables.
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        i += U16_LENGTH(c);
    }
    bare.foldCase(U_FOLD_CASE_DEFAULT);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return fromIcu(bare);
    const icu::UnicodeString composed = nfc->normalize(bare, status);
    return U_FAILURE(status) ? fromIcu(bare) : fromIcu(composed);
}

int graphemeCount(const QString& text) {
    // The list includes the end, so it is one longer than the count: "ab" gives 0, 1, 2 and so 2;
    // an empty text gives only 0 and so 0.
    return static_cast<int>(graphemeStarts(text).size()) - 1;
}

QString elidedHead(const QString& text, const QFont& font, double width, int maxLines) {
    if (maxLines < 1 || width <= 0) return {};
    if (linesNeeded(text, font, width) <= maxLines) return text;
    static const QString ellipsis = QStringLiteral("…");
    // An empty text has already been returned as fitting, so there are at least two offsets here.
    // The search starts at 1 because offset 0 is the whole text, which was just found too long.
    const std::vector<int> starts = graphemeStarts(text);
    // The earliest cut whose remainder fits: more text never needs fewer lines, so the cuts that
    // fit form a tail of `starts` and a binary search finds its first element.
    std::size_t lo = 1, hi = starts.size() - 1;  // starts.back() (nothing left) always fits
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (linesNeeded(ellipsis + text.mid(starts[mid]), font, width) <= maxLines) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return ellipsis + text.mid(starts[lo]);
}

QString elidedTail(const QString& text, const QFont& font, double width, int maxLines) {
    if (maxLines < 1 || width <= 0) return {};
    if (linesNeeded(text, font, width) <= maxLines) return text;
    static const QString ellipsis = QStringLiteral("…");
    const std::vector<int> starts = graphemeStarts(text);
    // The latest cut whose beginning fits: the cuts that fit form a head of `starts`, whose last
    // element a binary search finds (starts.front(), nothing kept, always fits).
    std::size_t lo = 0, hi = starts.size() - 2;
    while (lo < hi) {
        // Rounded up because lo = mid must make progress: with lo 2 and hi 3 this tries 3, while
        // rounding down would try 2 again without end.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (linesNeeded(text.left(starts[mid]) + ellipsis, font, width) <= maxLines) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    // White space before the cut is removed after the search, so "Hello " becomes "Hello…"; this
    // only shortens a candidate that already fits.
    QString kept = text.left(starts[lo]);
    while (!kept.isEmpty() && kept.back().isSpace()) kept.chop(1);
    return kept + ellipsis;
}

QString relativeDate(std::chrono::system_clock::time_point date,
                     std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Negative for a date in the past; the unit is chosen from the magnitude and the sign is put
    // back afterwards.
    const double seconds = duration<double>(date - now).count();
    const double magnitude = std::abs(seconds);
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // The largest unit that covers at least one whole step of itself.
    constexpr Step steps[] = {{365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH},
                              {7 * 86400.0, UDAT_REL_UNIT_WEEK},   {86400.0, UDAT_REL_UNIT_DAY},
                              {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE}};
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double count = std::trunc(magnitude);
    for (const Step& s : steps) {
        // The steps run from largest to smallest, so the first match wins. Elapsed time counts,
        // not the calendar: 30 hours ago is 108000 s, one whole day, hence -1 and "yesterday",
        // while 20 hours ago stays in hours.
        if (magnitude >= s.seconds) {
            unit = s.unit;
            count = std::trunc(magnitude / s.seconds);
            break;
        }
    }
    const double offset = seconds < 0 ? -count : count;
    const icu::Locale locale(localeLanguageCode() == "de" ? "de" : "en");
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return QString::number(offset);
    icu::UnicodeString out;
    formatter.format(offset, unit, out, status);
    if (U_FAILURE(status)) return QString::number(offset);
    return fromIcu(out);
}

QString countText(long long count, const TextPair& one, const TextPair& other) {
    const icu::Locale locale(localeLanguageCode() == "de" ? "de" : "en");
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(locale, status));
    // The status is tested first because rules may be null after a failure; the result is then the
    // plural form.
    const bool singular =
        U_SUCCESS(status) && rules->select(static_cast<double>(count)) == UNICODE_STRING_SIMPLE("one");
    return QString::number(count) + localized(singular ? one : other);
}

QString minutesSeconds(double seconds) {
    // The comparison is false for NaN too, which therefore gives 0:00. Fractions are dropped, so
    // 59.9 shows as 0:59.
    const long long total = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace lark::ui
