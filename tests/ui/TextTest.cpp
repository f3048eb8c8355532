// The shared text helpers: search folding, grapheme counts, head elision, relative dates, counts,
// m:ss.

#include <gtest/gtest.h>

#include <QFontMetricsF>

#include <chrono>

#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "ui/Text.hpp"
#include "ui/Theme.hpp"

using namespace lark;
using namespace std::chrono_literals;

TEST(ViewText, FoldingIgnoresCaseAndDiacriticsInEveryLocale) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Lower-casing alone would not pass: "ß" has to become two letters, and "İ" lower-cases to an
    // i with a combining dot that must be dropped as well.
    const Case cases[] = {{"Übersetzen", "ubersetzen"}, {"CAFÉ", "cafe"},
                          {"e\xCC\x81t\xC3\xA9", "ete"},  // combining accent and precomposed
                          {"Straße", "strasse"},          {"İstanbul", "istanbul"},
                          {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(ui::foldedForSearch(QString::fromUtf8(c.in)).toStdString(),
                  QString::fromUtf8(c.out).normalized(QString::NormalizationForm_C).toStdString())
            << c.in;
    }
    test::ScopedLocale turkish{"tr_TR.UTF-8"};
    EXPECT_EQ(ui::foldedForSearch("DICT"), "dict");
}

TEST(ViewText, GraphemesCountWhatAPersonSeesAsOneCharacter) {
    EXPECT_EQ(ui::graphemeCount(""), 0);
    EXPECT_EQ(ui::graphemeCount("abc"), 3);
    // Two code points, the letter and its accent, seen as one character.
    EXPECT_EQ(ui::graphemeCount(QString::fromUtf8("e\xCC\x81")), 1);
    // The flag is two code points and the family is three people held together by two joiners:
    // seven code points, two characters.
    EXPECT_EQ(ui::graphemeCount(QString::fromUtf8("🇩🇪👨‍👩‍👧")), 2);
}

// Three lines and more at 160 points.
const QString longSentence = QStringLiteral(
    "the quick brown fox jumps over the lazy dog and keeps running through the field until "
    "the very last words stay visible");

TEST(ViewText, HeadElisionKeepsTheEndOfALongTextVisible) {
    // Font metrics need a running application, so it comes before the font is made.
    test::qtApplication();
    const QFont font = ui::Theme::font(13);
    const QString text = longSentence;
    // Text that fits comes back unchanged, without an ellipsis.
    EXPECT_EQ(ui::elidedHead("short", font, 400, 2), "short");
    const QString cut = ui::elidedHead(text, font, 160, 2);
    EXPECT_TRUE(cut.startsWith(QStringLiteral("…")));
    EXPECT_TRUE(cut.endsWith("stay visible"));
    EXPECT_LT(cut.size(), text.size());
    // One character more would not fit in two lines any more.
    const QString tail = cut.mid(1);
    // Puts back the one character before the kept tail. If this still fitted, the cut would have
    // taken more than it had to.
    const QString longer = QStringLiteral("…") + text.right(tail.size() + 1);
    EXPECT_NE(ui::elidedHead(longer, font, 160, 2), longer);
    // No lines means no text at all, not a lone ellipsis.
    EXPECT_EQ(ui::elidedHead(text, font, 160, 0), "");
}

TEST(ViewText, TailElisionKeepsTheBeginningAndCutsAfterTheLastLine) {
    test::qtApplication();
    const QFont font = ui::Theme::font(13);
    const QString text = longSentence;
    EXPECT_EQ(ui::elidedTail("short", font, 400, 2), "short");
    const QString cut = ui::elidedTail(text, font, 160, 2);
    EXPECT_TRUE(cut.startsWith("the quick brown"));
    EXPECT_TRUE(cut.endsWith(QStringLiteral("…")));
    // A space left at the cut is removed, so the ellipsis follows the last word directly.
    EXPECT_FALSE(cut.chopped(1).endsWith(' '));
    // One character more would not fit in two lines any more.
    const QString kept = cut.chopped(1);
    // The mirror of the head test: one more character from the beginning, then the ellipsis, must
    // be too long.
    const QString longer = text.left(kept.size() + 1) + QStringLiteral("…");
    EXPECT_NE(ui::elidedTail(longer, font, 160, 2), longer);
    // a line separator breaks the line: three short lines need the cut at two
    const QString lines = QString("a") + QChar::LineSeparator + "b" + QChar::LineSeparator + "c";
    EXPECT_EQ(ui::elidedTail(lines, font, 400, 3), lines);
    // The cut falls on a line that has plenty of room: "c" goes together with its separator, and
    // the ellipsis joins "b".
    EXPECT_EQ(ui::elidedTail(lines, font, 400, 2), QString("a") + QChar::LineSeparator + "b…");
    EXPECT_EQ(ui::elidedTail(text, font, 160, 0), "");
}

TEST(ViewText, RelativeDatesUseNamedDaysAndTheLargestWholeUnit) {
    // A fixed moment handed to the function, so the real clock plays no part. It falls at 16:00
    // UTC, which keeps "3 hours ago" on the same UTC day.
    const auto now = std::chrono::system_clock::time_point{} + 1000000h;
    struct Case {
        std::chrono::seconds ago;
        const char* english;
        const char* german;
    };
    // 24 hours gives the named day instead of "1 day ago", and 72 hours counts in days because
    // that is the largest unit that fits.
    const Case cases[] = {{0s, "now", "jetzt"},
                          {30s, "30 seconds ago", "vor 30 Sekunden"},
                          {5min, "5 minutes ago", "vor 5 Minuten"},
                          {3h, "3 hours ago", "vor 3 Stunden"},
                          {24h, "yesterday", "gestern"},
                          {72h, "3 days ago", "vor 3 Tagen"}};
    for (const auto& c : cases) {
        {
            // The inner braces end each locale before the next one is set.
            test::ScopedLocale english{"en_US.UTF-8"};
            EXPECT_EQ(ui::relativeDate(now - c.ago, now).toStdString(), c.english);
        }
        {
            test::ScopedLocale german{"de_DE.UTF-8"};
            EXPECT_EQ(ui::relativeDate(now - c.ago, now).toStdString(), c.german);
        }
    }
}

TEST(ViewText, CountsTakeTheSingularOnlyForOneInBothLanguages) {
    struct Case {
        long long count;
        const char* english;
        const char* german;
    };
    // 21 and 101 end in a one but stay plural, which catches a rule that looks only at the last
    // digit. Zero is plural too.
    const Case cases[] = {{0, "0 words", "0 Wörter"},
                          {1, "1 word", "1 Wort"},
                          {2, "2 words", "2 Wörter"},
                          {21, "21 words", "21 Wörter"},
                          {101, "101 words", "101 Wörter"}};
    for (const auto& c : cases) {
        {
            test::ScopedLocale english{"en_US.UTF-8"};
            // Each pair holds English, then German, and the locale picks one. The words bring
            // their own leading space because the number is put directly in front.
            EXPECT_EQ(ui::countText(c.count, {" word", " Wort"}, {" words", " Wörter"}).toStdString(), c.english);
        }
        {
            test::ScopedLocale german{"de_DE.UTF-8"};
            EXPECT_EQ(ui::countText(c.count, {" word", " Wort"}, {" words", " Wörter"}).toStdString(), c.german);
        }
    }
}

TEST(ViewText, ElapsedTimesReadAsMinutesAndTwoDigitSeconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions are cut, not rounded, so 7.9 gives 0:07. Minutes run on past an hour, 4500 / 60 =
    // 75, and a negative time counts as zero.
    for (const Case& c : {Case{0, "0:00"}, Case{7.9, "0:07"}, Case{65, "1:05"}, Case{750, "12:30"},
                          Case{4500, "75:00"}, Case{-3, "0:00"}}) {
        EXPECT_EQ(ui::minutesSeconds(c.seconds).toStdString(), c.text) << c.seconds;
    }
}
