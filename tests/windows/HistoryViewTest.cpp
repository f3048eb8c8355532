// The history window over a model on the virtual clock, drawn off screen.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractScrollArea>
#include <QScrollBar>

#include <ctime>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/windows/WindowPictures.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/ActionMenu.hpp"
#include "ui/Animator.hpp"
#include "ui/AppBadge.hpp"
#include "ui/EmptyStateView.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/PaletteSearchField.hpp"
#include "windows/HistoryView.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::seconds;
using ui::HistoryView;
using Day = HistoryView::Day;

namespace {

// Local time in the zone that TZ names.
struct Zone {
    explicit Zone(const char* name) : tz("TZ", std::string(name)) { ::tzset(); }
    ~Zone() { ::tzset(); }
    lark::testing::ScopedEnvironment tz;
};

// Reads the fields as local time, so a Zone has to be alive when it is called. struct tm counts
// years from 1900 and months from 0: 2026 and 3 become 126 and 2.
runtime::WallTime local(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // With -1, mktime decides from the zone's rules whether summer time applies. With 0, Berlin's
    // 23:30 on 29 March 2026 would be taken as winter time and land at 00:30 on the 30th, a day
    // off.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

QKeyEvent key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    return QKeyEvent(QEvent::KeyPress, k, mods, text);
}

struct HistoryWindow : ::testing::Test {
    // The body runs after the members below are built but before a test creates its view, and
    // widgets need the QApplication.
    HistoryWindow() { test::qtApplication(); }
    // A test's views are its locals and gone by now; the extra second lets timers still waiting on
    // the loop run while the harness exists.
    ~HistoryWindow() override { h.loop.advance(seconds(1)); }

    // Adds entries, oldest first, `daysBefore` whole days before the clock's end.
    void add(const std::string& source, const std::string& raw, const std::string& polished) {
        // An entry takes no date here: tests place entries on different days by advancing h.loop
        // between calls.
        h.app().history.add(source, raw, polished);
    }
    QStringList titles(const HistoryView& view) {
        QStringList out;
        for (auto* row : view.rows()) out << row->fields().title;
        return out;
    }
    QString selectedTitle(const HistoryView& view) {
        for (auto* row : view.rows()) {
            if (row->fields().isSelected) return row->fields().title;
        }
        return {};
    }
    // Goes straight to handleKey, so neither focus nor a shown window is needed. The result tells
    // whether the view used the key.
    bool press(HistoryView& view, int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        auto e = key(k, mods);
        return view.handleKey(e);
    }

    // Zone and language come before the harness, so it starts with both in place and is destroyed
    // before they are. UTC keeps the day borders independent of the machine's own zone.
    Zone utc{"UTC"};
    test::ScopedLocale english{"en_US.UTF-8"};
    AppHarness h;
};

}  // namespace

TEST(HistoryDays, GroupsFollowTheLocalCalendarAroundMidnightYearEndsAndClockChanges) {
    Zone berlin("Europe/Berlin");
    struct Case {
        const char* name;
        runtime::WallTime date;
        runtime::WallTime now;
        Day day;
    };
    // Calendar days decide, not elapsed hours. Two minutes across midnight are already yesterday,
    // while 9 March 23:00 to 11 March 00:30 is only 25.5 hours and yet earlier. Over the spring
    // change, 28 March 00:30 to 29 March 23:30 is 46 hours instead of 47, still yesterday. A date
    // in the future is filed under earlier, not today.
    const Case cases[] = {
        {"just after midnight, a minute before", local(2026, 3, 10, 23, 59), local(2026, 3, 11, 0, 1), Day::yesterday},
        {"same day at midnight", local(2026, 3, 11, 0, 0), local(2026, 3, 11, 23, 59), Day::today},
        {"yesterday evening, under 24 hours", local(2026, 3, 10, 20, 0), local(2026, 3, 11, 9, 0), Day::yesterday},
        {"two days ago, under 48 hours", local(2026, 3, 9, 23, 0), local(2026, 3, 11, 0, 30), Day::earlier},
        {"new year's eve from new year's day", local(2025, 12, 31, 23, 30), local(2026, 1, 1, 0, 10), Day::yesterday},
        {"the year before's last but one day", local(2025, 12, 30, 23, 30), local(2026, 1, 1, 0, 10), Day::earlier},
        {"the day clocks go forward", local(2026, 3, 28, 0, 30), local(2026, 3, 29, 23, 30), Day::yesterday},
        {"the day clocks go back", local(2026, 10, 24, 23, 30), local(2026, 10, 25, 0, 30), Day::yesterday},
        {"in the future", local(2026, 3, 12, 8, 0), local(2026, 3, 11, 9, 0), Day::earlier},
        {"a year ago today", local(2025, 3, 11, 9, 0), local(2026, 3, 11, 9, 0), Day::earlier},
    };
    for (const auto& c : cases) EXPECT_EQ(HistoryView::dayOf(c.date, c.now), c.day) << c.name;
}

TEST(HistorySearch, MatchesPolishedOrRawTextIgnoringCaseAndDiacritics) {
    test::qtApplication();
    const HistoryEntry entry{Uuid::random(), {}, "dictation", "the raw Straße word", "Café über Nacht"};
    struct Case {
        const char* query;
        bool match;
    };
    // Blanks around the query are dropped, so spaces alone match like an empty query. Blanks
    // inside it count: "café  über" with two spaces misses the single space in the text. ß folds
    // to ss, which is why "strasse" finds "Straße".
    for (const auto& c : {Case{"cafe", true}, Case{"CAFÉ", true}, Case{"uber", true},
                          Case{"Ü", true}, Case{"  nacht\t", true}, Case{"   ", true}, Case{"", true},
                          Case{"strasse", true}, Case{"STRAßE", true}, Case{"raw", true},
                          Case{"tea", false}, Case{"café  über", false}}) {
        EXPECT_EQ(HistoryView::matches(entry, QString::fromUtf8(c.query)), c.match) << c.query;
    }
    // an accent written as a letter and a combining mark matches the composed one
    EXPECT_TRUE(HistoryView::matches(entry, QString::fromUtf8("cafe\u0301")));
}

TEST(HistoryWords, WordsAreRunsBetweenWhitespace) {
    struct Case {
        const char* text;
        int words;
    };
    // A no-break space separates words too, so "one" and "two" around it count 2. A run of blanks
    // separates once and blanks at the ends add nothing: " lead and trail " gives 3.
    for (const auto& c : {Case{"", 0}, Case{"  \n\t ", 0}, Case{"one  two\nthree", 3},
                          Case{"one\u00a0two", 2}, Case{" lead and trail ", 3}}) {
        EXPECT_EQ(HistoryView::wordCount(QString::fromUtf8(c.text)), c.words) << c.text;
    }
}

TEST_F(HistoryWindow, EmptyHistoryAndSearchWithoutResults) {
    HistoryView view(h.app());
    EXPECT_FALSE(view.emptyState()->isHidden());
    EXPECT_EQ(view.badge()->text(), "0 entries");
    // isVisibleTo asks whether the button would appear if the view were shown, so a hidden parent
    // counts as well. Plain isVisible() would prove nothing here, as the view has not been shown
    // yet.
    EXPECT_TRUE(view.pasteButton()->isHidden() || !view.pasteButton()->isVisibleTo(&view));
    EXPECT_FALSE(press(view, Qt::Key_Return));
    EXPECT_FALSE(press(view, Qt::Key_Down));
    view.show();
    view.setQuery("  ");  // spaces only: not an empty query, so "No results"
    EXPECT_FALSE(view.emptyState()->isHidden());
    EXPECT_TRUE(press(view, Qt::Key_Escape));  // clears the search
    EXPECT_TRUE(view.query().isEmpty());
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(press(view, Qt::Key_Escape));  // closes
    EXPECT_FALSE(view.isVisible());
}

TEST_F(HistoryWindow, DayGroupsSelectionArrowsAndDelete) {
    add("meeting", "", "Meeting two days ago");
    // The clock moves two days here and one more below, which makes the meeting three days old and
    // the rewrite one day old when the view opens.
    h.loop.advance(seconds(2 * 86400.0));
    add("rewrite", "raw text", "Rewrite yesterday");
    h.loop.advance(seconds(86400.0));
    add("dictation", "first raw", "Newest today\nsecond line");
    // The title is the first line that is not blank, so the leading line of spaces is skipped.
    // Added last, this entry comes first: rows run from newest to oldest.
    add("dictation", "", "   \nAlso today");
    HistoryView view(h.app());
    EXPECT_EQ(view.groupTitles(), (QStringList{"Today", "Yesterday", "Earlier"}));
    EXPECT_EQ(titles(view), (QStringList{"Also today", "Newest today", "Rewrite yesterday",
                                         "Meeting two days ago"}));
    EXPECT_EQ(view.badge()->text(), "4 entries");
    EXPECT_EQ(selectedTitle(view), "Also today");
    EXPECT_TRUE(press(view, Qt::Key_Up));  // the first stays
    EXPECT_EQ(selectedTitle(view), "Also today");
    // Three presses reach the last of the four rows; the other two change nothing but still count
    // as handled.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(press(view, Qt::Key_Down));
    EXPECT_EQ(selectedTitle(view), "Meeting two days ago");  // the last stays
    EXPECT_FALSE(press(view, Qt::Key_Return, Qt::ShiftModifier));  // no action has these keys

    // search: the raw text counts, the selection goes back to the first match
    view.setQuery("RAW");
    EXPECT_EQ(titles(view), (QStringList{"Newest today", "Rewrite yesterday"}));
    EXPECT_EQ(view.badge()->text(), "4 entries");  // the store's count, not the filter's
    EXPECT_EQ(selectedTitle(view), "Newest today");

    // deleting selects the next one, the last one selects the one before
    EXPECT_TRUE(press(view, Qt::Key_X, Qt::MetaModifier));
    EXPECT_EQ(titles(view), QStringList{"Rewrite yesterday"});
    EXPECT_EQ(h.app().history.entries().get().size(), 3u);
    view.setQuery({});
    // The query is cleared first, since the meeting is not among the matches for "RAW". Entries
    // are kept newest first, so back() is the oldest.
    view.select(h.app().history.entries().get().back().id);  // the meeting, last
    EXPECT_TRUE(press(view, Qt::Key_X, Qt::MetaModifier));
    EXPECT_EQ(selectedTitle(view), "Rewrite yesterday");
}

TEST_F(HistoryWindow, CopyKeysAndTheActionMenu) {
    add("dictation", "raw words", "Polished words");
    HistoryView view(h.app());
    view.show();
    EXPECT_TRUE(press(view, Qt::Key_Return, Qt::ControlModifier));
    EXPECT_EQ(h.desktop.pasteboard.string(), "Polished words");
    EXPECT_TRUE(press(view, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier));
    EXPECT_EQ(h.desktop.pasteboard.string(), "raw words");
    EXPECT_TRUE(view.isVisible());  // copying leaves it open

    EXPECT_TRUE(press(view, Qt::Key_K, Qt::ControlModifier));
    ASSERT_TRUE(view.showsActions());
    EXPECT_FALSE(view.actionMenu()->isHidden());
    EXPECT_EQ(view.actionMenu()->actions().size(), 4u);
    EXPECT_TRUE(press(view, Qt::Key_Up));
    EXPECT_EQ(view.actionSelection(), 0);
    for (int i = 0; i < 6; ++i) press(view, Qt::Key_Down);
    EXPECT_EQ(view.actionSelection(), 3);
    EXPECT_TRUE(press(view, Qt::Key_Escape));  // only the menu closes
    EXPECT_FALSE(view.showsActions());
    EXPECT_TRUE(view.isVisible());

    // Ctrl+K twice closes; opening again highlights the first action
    press(view, Qt::Key_K, Qt::ControlModifier);
    // Moves the highlight off 0 before closing; otherwise the check after reopening could not tell
    // a reset from a kept position.
    press(view, Qt::Key_Down);
    press(view, Qt::Key_K, Qt::ControlModifier);
    EXPECT_FALSE(view.showsActions());
    press(view, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(view.actionSelection(), 0);

    // Return runs the highlighted action: the second copies
    press(view, Qt::Key_Down);
    h.desktop.pasteboard.setString("");
    EXPECT_TRUE(press(view, Qt::Key_Return));
    EXPECT_FALSE(view.showsActions());
    EXPECT_EQ(h.desktop.pasteboard.string(), "Polished words");

    // a highlight outside the actions (a hover that left it there) runs nothing
    for (const int outside : {4, 9, -1}) {
        press(view, Qt::Key_K, Qt::ControlModifier);
        // 4 is the first index past the four actions, 9 lies well past them and -1 before them.
        // Return is still used up and closes the menu, but there is no copy, no deletion and no
        // paste, which would have hidden the window.
        view.setActionSelection(outside);
        h.desktop.pasteboard.setString("");
        EXPECT_TRUE(press(view, Qt::Key_Return));
        EXPECT_FALSE(view.showsActions());
        EXPECT_EQ(h.desktop.pasteboard.string(), "") << outside;
        EXPECT_EQ(h.app().history.entries().get().size(), 1u) << outside;
        EXPECT_TRUE(view.isVisible()) << outside;
    }
}

TEST_F(HistoryWindow, TheActionMenuSpringsInAndOutOnTheRuntimesClock) {
    add("dictation", "", "Polished words");
    HistoryView view(h.app());
    view.show();
    ui::ActionMenu* menu = view.actionMenu();
    const ui::SpringMotion spring{HistoryView::menuResponse, HistoryView::menuDamping};
    const double threeFrames = 3 * ui::Animator::frameInterval;

    press(view, Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->opacity(), 0.0);
    // The extra 0.1 ms keeps the third frame inside this step even if rounding puts it slightly
    // late.
    h.loop.advance(seconds(threeFrames + 1e-4));
    // Displacement is the distance from the target. Opening starts at rest, 1 below the target of
    // 1, so the opacity is 1 plus the displacement: 0 at the start and 1 once settled.
    EXPECT_NEAR(menu->opacity(), 1 + spring.displacement(-1, 0, threeFrames), 1e-3);
    EXPECT_GT(menu->opacity(), 0.3);
    EXPECT_LT(menu->opacity(), 0.9);
    h.loop.advance(seconds(1));
    EXPECT_EQ(menu->opacity(), 1.0);
    EXPECT_FALSE(menu->testAttribute(Qt::WA_TransparentForMouseEvents));

    // Escape: the menu fades with what it showed, takes no clicks meanwhile, then goes
    press(view, Qt::Key_Escape);
    // The view's state changes at once while the widget stays until the fade is over, so the two
    // disagree for a while.
    EXPECT_FALSE(view.showsActions());
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(menu->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(menu->actions().size(), 4u);
    h.loop.advance(seconds(threeFrames + 1e-4));
    // Closing runs from 1 to a target of 0, so the displacement is itself the opacity.
    EXPECT_NEAR(menu->opacity(), spring.displacement(1, 0, threeFrames), 1e-3);
    h.loop.advance(seconds(1));
    EXPECT_FALSE(menu->isVisible());

    // with Reduce Motion, the kit's short ease-out instead of the spring
    struct ReducedMotion {
        // The setting is shared beyond this view. The destructor puts it back when the test ends,
        // so tests that run later get the spring again.
        ReducedMotion() { ui::A11yPrefs::shared().reduceMotion = true; }
        ~ReducedMotion() { ui::A11yPrefs::shared().reduceMotion = false; }
    } reduced;
    press(view, Qt::Key_K, Qt::ControlModifier);
    h.loop.advance(seconds(threeFrames + 1e-4));
    EXPECT_NEAR(menu->opacity(), ui::Curve::easeOut(0.12).progress(threeFrames), 1e-3);
    h.loop.advance(seconds(0.12));
    EXPECT_EQ(menu->opacity(), 1.0);
}

TEST_F(HistoryWindow, TheDetailScrollsOnlyWhenItsTextIsLongerThanTheWindow) {
    add("dictation", "", "A short entry.");
    HistoryView view(h.app());
    const QSize size(820, 520);
    // Taking the picture also lays the view out at this size; the scroll bar's state means nothing
    // before that.
    test::shownPicture(view, test::Appearance::light, size);
    auto* scroll = view.findChild<QAbstractScrollArea*>("history.detailScroll");
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    add("dictation", "", QString("A long entry that goes on and on. ").repeated(80).toStdString());
    test::shownPicture(view, test::Appearance::light, size);
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_EQ(view.detail()->width(), scroll->viewport()->width());  // no room left beside it
}

TEST_F(HistoryWindow, ReturnPastesIntoTheFieldInFrontOnceTheAppIsHidden) {
    h.permissions.accessibilityTrusted = true;
    auto field = h.desktop.accessibility.addField("editor", 42);
    add("dictation", "", "Pasted text");
    HistoryView view(h.app());
    view.show();
    h.workspace.activate();
    EXPECT_TRUE(press(view, Qt::Key_Return));
    EXPECT_FALSE(view.isVisible());
    h.loop.runUntilIdle();
    EXPECT_FALSE(h.workspace.isActive());
    // The paste waits longer than 0.24 s after the window hides. The empty field proves the wait,
    // and the next second covers the rest of it.
    h.loop.advance(seconds(0.24));
    EXPECT_EQ(field->textUtf8(), "");
    h.loop.advance(seconds(1));
    h.loop.runUntilIdle();
    EXPECT_EQ(field->textUtf8(), "Pasted text");
}

TEST_F(HistoryWindow, DetailShowsTheOriginalOnlyWhenItDiffersAndCollapsesOnAnotherEntry) {
    add("dictation", "same", "same");
    // Eight words, split at the blanks: "text,", "words?" and "no:" each count once with their
    // punctuation. The raw text differs, so this entry offers its original, unlike the one above.
    add("rewrite", "the old text", "The new text, three words? no: six words");
    HistoryView view(h.app());
    auto* original = view.detail()->findChild<QAbstractButton*>("history.detail.original");
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(view.detail()->findChild<QLabel*>("history.detail.words")->text(), "8");
    original->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.showsRaw());
    ASSERT_NE(view.detail()->findChild<QLabel*>("history.detail.raw"), nullptr);
    press(view, Qt::Key_Down);
    EXPECT_FALSE(view.showsRaw());
    // findChild also finds hidden widgets, so null means the button is not there at all. This
    // entry's two texts are equal.
    EXPECT_EQ(view.detail()->findChild<QAbstractButton*>("history.detail.original"), nullptr);
}

TEST_F(HistoryWindow, GermanTextsAndPictures) {
    const QSize size(820, 520);
    add("meeting", "", "Weekly meeting: release on Friday, texts still to translate");
    h.loop.advance(seconds(86400.0));
    add("rewrite", "pls send me the report by tmrw", "Could you please send me the report by tomorrow?");
    add("dictation", "so the um new build is ready", "The new build is ready for testing.");
    {
        HistoryView view(h.app());
        test::saveWindowPictures(view, "history", size);
        press(view, Qt::Key_K, Qt::ControlModifier);
        h.loop.advance(seconds(1));  // the menu has sprung open
        test::saveWindowPictures(view, "history-menu", size);
        view.setQuery("nothing like this");
        h.loop.advance(seconds(1));
        test::saveWindowPictures(view, "history-no-results", size);
    }
    // Set before the next view is built, so its texts are German from the start.
    test::ScopedLocale german{"de_DE.UTF-8"};
    HistoryView de(h.app());
    EXPECT_EQ(de.groupTitles(), (QStringList{"Heute", "Gestern"}));
    EXPECT_EQ(de.badge()->text(), "3 Einträge");
    EXPECT_EQ(de.searchField()->lineEdit()->placeholderText(), "Verlauf durchsuchen…");
    de.setShowsRaw(true);
    test::saveWindowPictures(de, "history-de", size);
    press(de, Qt::Key_K, Qt::ControlModifier);
    h.loop.advance(seconds(1));
    test::saveWindowPictures(de, "history-menu-de", size);
    de.setQuery("nichts dergleichen");
    h.loop.advance(seconds(1));
    test::saveWindowPictures(de, "history-no-results-de", size);
}
