// The palette's data: which commands exist and run in which state, the search's scores and
// order, the groups, the status line and the history rows.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>

#include "app/Updater.hpp"
#include "platform/fake/FakeUpdateFramework.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "ui/CommandPalette.hpp"
#include "ui/KeyPress.hpp"

using namespace lark;
using namespace lark::ui;
using lark::test::AppHarness;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Builds the palette's catalogue from an app in a given state and compares its rows, order and
// texts. paletteCommands takes a snapshot, so the tests change the app first and then ask for a
// new catalogue; paletteSearchResults filters and sorts such a catalogue, and paletteGroups splits
// the result into the sections to be shown. The history and the updater are driven through the
// rows' own actions, and the status line is read straight from the app. The fixture creates the Qt
// application and fixes the locale, because the expected texts are English unless a test changes
// it.
struct Palette : ::testing::Test {
    Palette() { test::qtApplication(); }
    test::ScopedLocale english{"en_US.UTF-8"};
};

std::vector<std::string> ids(const std::vector<PaletteCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.id);
    return out;
}

// Returns a reference into the vector, so a catalogue made in the same expression must not be kept
// through it; such calls read one field and are done. A missing id throws, which Google Test
// reports as a failure of that test, instead of giving a wrong row to compare.
const PaletteCommand& find(const std::vector<PaletteCommand>& commands, const std::string& id) {
    for (const auto& c : commands) {
        if (c.id == id) return c;
    }
    throw std::runtime_error("no command " + id);
}

std::vector<std::string> actionIds(const PaletteCommand& c) {
    std::vector<std::string> out;
    for (const auto& a : c.actions) out.push_back(a.id);
    return out;
}

// Passed to the AppHarness constructor, so the settings are written before the test touches the
// app. This one leaves the models missing, unlike readyToDictate.
void setupDone(AppHarness&) { AppHarness::writeSettings({{"setupCompleted", true}}); }
void readyToDictate(AppHarness&) {
    AppHarness::installRequiredModels();
    AppHarness::writeSettings({{"setupCompleted", true}});
}

}  // namespace

// --- availability -----------------------------------------------------------------------------------

TEST_F(Palette, TheCatalogueFollowsThePhaseAndTheState) {
    struct Case {
        const char* state;
        std::function<void(AppHarness&)> before;
        std::function<void(AppHarness&)> set;
        std::vector<std::string> ids;
        bool dictateEnabled;
    };
    // These eight rows appear in all the states below, in this order; a state puts its own rows in
    // front of them.
    const std::vector<std::string> fixed{"dictate", "rewrite", "meeting", "files",
                                         "history", "settings", "updates", "quit"};
    auto with = [&](std::vector<std::string> front) {
        front.insert(front.end(), fixed.begin(), fixed.end());
        return front;
    };
    // Rows from several states keep one order: finish and cancel, then the meeting, then setup.
    // Dictation and rewriting are off while a capture is recording or being worked on; a running
    // meeting, a busy file queue or missing models do not switch them off.
    const std::vector<Case> cases{
        {"idle, setup done", readyToDictate, [](AppHarness&) {}, fixed, true},
        {"setup needed", {}, [](AppHarness& h) { h.app().needsSetup = true; }, with({"setup"}),
         true},
        {"models missing after setup", setupDone, [](AppHarness& h) { h.app().bootstrap(); },
         fixed, true},
        {"recording", readyToDictate,
         [](AppHarness& h) { h.app().phase = CapturePhase::recording(); },
         with({"finish", "cancel"}), false},
        {"hands-free", readyToDictate,
         [](AppHarness& h) { h.app().phase = CapturePhase::handsFree(); },
         with({"finish", "cancel"}), false},
        {"working", readyToDictate,
         [](AppHarness& h) { h.app().phase = CapturePhase::working("Rewriting"); },
         with({"working"}), false},
        {"meeting running", readyToDictate, [](AppHarness& h) { h.app().meetingActive = true; },
         with({"meeting.live"}), true},
        {"everything at once", {}, [](AppHarness& h) {
             h.app().phase = CapturePhase::handsFree();
             h.app().meetingActive = true;
             h.app().needsSetup = true;
         },
         with({"finish", "cancel", "meeting.live", "setup"}), false},
        {"file queue working", readyToDictate, [](AppHarness& h) {
             const std::filesystem::path file = h.home.data() / "talk.wav";
             std::ofstream(file) << "RIFF";
             h.app().files.enqueue(std::vector<std::filesystem::path>{file}, h.app().engineLeases,
                                   SpeechChoice::automatic);
             // Without this check a queue that did not take up the file would leave the app idle,
             // and the case would pass for the wrong reason, since the idle state has the same
             // rows.
             ASSERT_TRUE(h.app().files.isWorking().get());
         },
         fixed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        AppHarness h(c.before);
        if (c.before) h.app().needsSetup = false;  // the bootstrap's decision, made above
        c.set(h);
        const auto commands = paletteCommands(h.app());
        EXPECT_THAT(ids(commands), ElementsAreArray(c.ids));
        EXPECT_EQ(find(commands, "dictate").isEnabled, c.dictateEnabled);
        EXPECT_EQ(find(commands, "rewrite").isEnabled, c.dictateEnabled);
        for (const auto& command : commands) {
            // The working row just tells the state: its title is the phase's own text and there is
            // nothing to run.
            if (command.id == "working") {
                EXPECT_FALSE(command.isEnabled);
                EXPECT_TRUE(command.actions.empty());
                EXPECT_EQ(command.title, "Rewriting");
            } else if (command.id != "dictate" && command.id != "rewrite" &&
                       command.id != "updates") {
                EXPECT_TRUE(command.isEnabled) << command.id;
            }
        }
        EXPECT_EQ(find(commands, "meeting").accessory,
                  h.app().meetingActive.get() ? std::optional<QString>("Recording") : std::nullopt);
    }
}

TEST_F(Palette, EveryCommandCarriesItsActionsInOrder) {
    AppHarness h;
    h.app().phase = CapturePhase::recording();
    h.app().meetingActive = true;
    h.app().history.add("dictation", "raw", "Hello");
    const auto commands = paletteCommands(h.app());
    // The setup row comes without being asked for: a harness built without settings still needs
    // its setup. The history row's id ends in the entry's own id, so it has to be read from the
    // store.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
        {"finish", {"finish.run"}},
        {"cancel", {"cancel.run"}},
        {"meeting.live", {"meeting.live.open", "meeting.live.stop"}},
        {"setup", {"setup.open"}},
        {"dictate", {"dictate.run"}},
        {"rewrite", {"rewrite.run"}},
        {"meeting", {"meeting.open"}},
        {"files", {"files.open"}},
        {"history." + h.app().history.entries().get()[0].id.text(), {"paste", "copy", "delete"}},
        {"history", {"history.open"}},
        {"settings", {"settings.open"}},
        {"updates", {"updates.run"}},
        {"quit", {"quit.run"}},
    };
    ASSERT_EQ(commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(commands[i].id, expected[i].first);
        EXPECT_EQ(actionIds(commands[i]), expected[i].second) << expected[i].first;
    }
    // The caps a command shows and those its actions answer to are separate lists.
    EXPECT_EQ(find(commands, "cancel").keys, QStringList{"esc"});
    EXPECT_TRUE(find(commands, "cancel").actions[0].keys.isEmpty());
    EXPECT_EQ(find(commands, "quit").actions[0].keys, (QStringList{"⌘", "Q"}));
    EXPECT_TRUE(find(commands, "meeting.live").actions[1].isDestructive);
}

TEST_F(Palette, CheckingForUpdatesIsOfferedOnlyWhileTheUpdaterCan) {
    AppHarness h;
    EXPECT_FALSE(find(paletteCommands(h.app()), "updates").isEnabled);  // no updater at all
    fake::FakeUpdateFramework framework;
    framework.canCheck = true;
    Updater updater(framework, "key", h.loop);
    // The shared pointer refers to a local object, so it is taken back before the test ends;
    // otherwise later tests would use a destroyed updater.
    Updater::setShared(&updater);
    const auto commands = paletteCommands(h.app());
    EXPECT_TRUE(find(commands, "updates").isEnabled);
    find(commands, "updates").actions[0].perform();
    EXPECT_EQ(framework.manualChecks, 1);
    Updater::setShared(nullptr);
}

TEST_F(Palette, TheRewriteRowShowsTheShortcutAndTheDictateRowTheKey) {
    AppHarness h;
    auto commands = paletteCommands(h.app());
    // Shift-Command-E: Shift and Ctrl (the Command bit) before the key.
    EXPECT_EQ(find(commands, "rewrite").keys, (QStringList{"⇧", "⌘", "E"}));
    EXPECT_EQ(find(commands, "dictate").accessory, "or hold Right Alt");
    h.shortcuts.setShortcut(platform::shortcuts::rewriteSelection, std::nullopt);
    h.app().settings.dictationKey = DictationKey::leftOption;
    commands = paletteCommands(h.app());
    EXPECT_TRUE(find(commands, "rewrite").keys.isEmpty());
    EXPECT_EQ(find(commands, "dictate").accessory, "or hold Left Alt");

    // Replaces the fixture's English until the end of the test. The accessory's text is made when
    // the catalogue is built, so it has to be built again to turn German.
    test::ScopedLocale german{"de_DE.UTF-8"};
    EXPECT_EQ(find(paletteCommands(h.app()), "dictate").accessory, "oder linke Alt-Taste halten");

    // The palette shortcut's default, Control-Shift-Space: Super, Shift, then Space.
    EXPECT_EQ(shortcutKeyCaps(h.shortcuts, platform::shortcuts::commandPalette),
              shortcutCaps(platform::shortcuts::commandPalette.defaultShortcut));
}

// --- history rows ----------------------------------------------------------------------------------

TEST_F(Palette, OnlyTheFiveNewestHistoryEntriesBecomeRows) {
    AppHarness h;
    // Odd entries are dictations and even ones meetings, so neighbouring rows differ in their
    // symbol. The blank lines in front and the second line must both stay out of the title.
    for (int i = 1; i <= 7; ++i) {
        h.app().history.add(i % 2 ? "dictation" : "meeting", "raw",
                            "\n  \n  Entry " + std::to_string(i) + "\nsecond line");
    }
    const auto& entries = h.app().history.entries().get();
    const auto commands = paletteCommands(h.app());
    std::vector<PaletteCommand> recent;
    for (const auto& c : commands) {
        if (c.section == PaletteSection::recent) recent.push_back(c);
    }
    ASSERT_EQ(recent.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(recent[i].id, "history." + entries[i].id.text());
        // Newest first: row 0 is entry 7 and row 4 is entry 3, so entries 1 and 2 have no row.
        EXPECT_EQ(recent[i].title, QString("Entry %1").arg(7 - i));
        // The title has just the first line, while the keyword holds the whole text of the entry.
        EXPECT_EQ(recent[i].keywords, QStringList{QString::fromStdString(entries[i].polished)});
        EXPECT_FALSE(recent[i].subtitle);
        EXPECT_TRUE(recent[i].accessory);
    }
    EXPECT_EQ(recent[0].symbol, "mic.fill");  // entry 7: dictation
    EXPECT_EQ(recent[1].symbol, "person.2.fill");
    EXPECT_EQ(find(commands, "history").subtitle, "7 entries");
}

TEST_F(Palette, AHistoryRowsActionsPasteCopyAndDelete) {
    AppHarness h;
    h.app().history.add("rewrite", "raw", "Kept text");
    h.app().history.add("dictation", "raw", "Other");
    const auto& entries = h.app().history.entries().get();
    const auto commands = paletteCommands(h.app());
    const auto& newest = find(commands, "history." + entries[0].id.text());
    // Copied, unlike the row above, and picked by id: entries are newest first, so index 1 is the
    // rewrite that was added first.
    const auto kept = find(commands, "history." + entries[1].id.text());
    EXPECT_EQ(newest.title, "Other");
    EXPECT_EQ(kept.title, "Kept text");
    EXPECT_EQ(kept.symbol, "wand.and.stars");

    kept.actions[1].perform();  // copy
    EXPECT_EQ(h.desktop.pasteboard.string(), "Kept text");
    kept.actions[2].perform();  // delete
    ASSERT_EQ(h.app().history.entries().get().size(), 1u);
    EXPECT_EQ(h.app().history.entries().get()[0].polished, "Other");
    EXPECT_EQ(find(paletteCommands(h.app()), "history").subtitle, "1 entry");
}

TEST_F(Palette, HistoryTextHelpers) {
    // Blank lines are skipped before the first line is taken, both line endings are understood and
    // the ends are trimmed.
    EXPECT_EQ(firstLine("\n \r\n  First line\r\nSecond"), "First line");
    // U+2028, the Unicode line separator, ends a line just as a newline does.
    EXPECT_EQ(firstLine(QString::fromUtf16(u"One\u2028Two")), "One");
    EXPECT_EQ(firstLine("   \n\t "), "");
    EXPECT_EQ(historySourceStyle("rewrite").tint, StandardColor::purple);
    EXPECT_EQ(historySourceStyle("meeting").label, "Meeting");
    // A source is matched by its exact spelling; a capital letter, an unknown name or an empty one
    // falls back to the dictation style.
    for (const char* other : {"dictation", "import", "Rewrite", ""}) {
        const auto style = historySourceStyle(other);
        EXPECT_EQ(style.symbol, "mic.fill") << other;
        EXPECT_EQ(style.tint, StandardColor::blue);
        EXPECT_EQ(style.label, "Dictation");
    }
}

// --- search ---------------------------------------------------------------------------------------------

TEST_F(Palette, SearchScores) {
    const QStringList dictateWords{"dictate", "speak", "diktieren"};
    const QStringList rewriteWords{"rewrite", "translate", "übersetzen"};
    struct Case {
        const char* title;
        QStringList keywords;
        const char* query;
        std::optional<int> score;
    };
    // A token of the query earns 3 at the start of a title word, 2 inside the title or 1 at the
    // start of a keyword, and a match at the title's start adds 2 once. So "start" gives 3 + 2 = 5
    // and "start dict" gives 3 + 3 + 2 = 8. No score drops the command; a score of 0, from a query
    // without tokens, keeps it.
    const std::vector<Case> cases{
        {"Start dictation", dictateWords, "start", 5},       // word start and title start
        {"Start dictation", dictateWords, "dict", 3},        // word start only
        {"Start dictation", dictateWords, "  START ", 5},    // folded and trimmed
        {"Start dictation", dictateWords, "start dict", 8},  // two tokens and the title start
        {"Start dictation", dictateWords, "tart", 2},        // inside the title
        {"Start dictation", dictateWords, "speak", 1},       // a keyword's start
        {"Start dictation", dictateWords, "peak", std::nullopt},  // keywords only by their start
        {"Rewrite selection", rewriteWords, "sel", 3},
        {"Rewrite selection", rewriteWords, "uber", 1},  // "übersetzen" without its diacritic
        {"Übersetzen", {}, "ubersetzen", 5},
        {"Café notes", {}, "CAFE", 5},
        {"Settings", {}, "settings xyz", std::nullopt},  // one token matching nothing drops it
        {"Hello, world", {}, "world", 3},                // words split at punctuation
        {"Settings", {}, " \t\n", 0},                    // no tokens
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paletteSearchScore(c.title, c.keywords, c.query), c.score)
            << c.title << " / " << c.query;
    }
}

TEST_F(Palette, ResultsAreOrderedByScoreThenCatalogue) {
    AppHarness h;
    h.app().needsSetup = true;
    auto catalogue = paletteCommands(h.app());
    // "set": Settings 5, then Finish setup 3.
    auto results = paletteSearchResults(catalogue, "set");
    // The catalogue has setup in front of settings, so this order can come from the scores alone.
    EXPECT_THAT(ids(results), ElementsAre("settings", "setup"));

    h.app().needsSetup = false;
    h.app().phase = CapturePhase::recording();
    catalogue = paletteCommands(h.app());
    // Equal scores keep catalogue order.
    EXPECT_THAT(ids(paletteSearchResults(catalogue, "dictation")),
                ElementsAre("finish", "cancel", "dictate"));
    EXPECT_TRUE(paletteSearchResults(catalogue, "settings xyz").empty());
    EXPECT_EQ(ids(paletteSearchResults(catalogue, "   ")), ids(catalogue));
}

TEST_F(Palette, GroupsBySectionWithoutAQueryAndOneResultsGroupWithOne) {
    AppHarness h;
    h.app().needsSetup = true;
    h.app().history.add("dictation", "raw", "Hello there");
    const auto catalogue = paletteCommands(h.app());

    const auto sections = paletteGroups(paletteSearchResults(catalogue, ""), "");
    std::vector<QString> titles;
    for (const auto& g : sections) titles.push_back(g.title);
    EXPECT_THAT(titles, ElementsAre("Now", "Dictation", "Transcribe", "Recent", "Larkscriber"));
    EXPECT_EQ(sections[3].rows.size(), 1u);
    // Setup, dictate, rewrite, meeting and files take the indexes 0 to 4. The index runs on
    // through the groups, so it addresses the flat result list whatever group a row is in.
    EXPECT_EQ(sections[3].rows[0].index, 5);  // its position in the results
    EXPECT_EQ(sections[4].rows.back().index, static_cast<int>(catalogue.size()) - 1);

    const auto results = paletteSearchResults(catalogue, "hel");
    const auto found = paletteGroups(results, "hel");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "Results");
    ASSERT_EQ(found[0].rows.size(), 1u);
    EXPECT_EQ(found[0].rows[0].command.title, "Hello there");

    const auto none = paletteGroups({}, "zzz");
    ASSERT_EQ(none.size(), 1u);  // a query always gives its one group, even without rows
    EXPECT_TRUE(none[0].rows.empty());
    // The sections are numbered from 0 to 4, so 5 names none, and 3 is the fourth group in the
    // list of titles above.
    EXPECT_FALSE(paletteSection(5));
    EXPECT_EQ(paletteSection(3), PaletteSection::recent);
}

// --- status line ---------------------------------------------------------------------------------------

TEST_F(Palette, TheStatusLineTakesTheFirstRuleThatHolds) {
    // From the message on, a step leaves the earlier state in place, so its text has to win over
    // the ones before. The rank from the top is phase, meeting, message, keyboard access, ready.
    AppHarness h;
    auto& app = h.app();
    EXPECT_EQ(paletteStatusText(app), "Allow keyboard access to dictate");
    EXPECT_TRUE(paletteNeedsInputMonitoring(app));
    app.hotkeyReady = true;
    EXPECT_EQ(paletteStatusText(app), "Ready");
    EXPECT_FALSE(paletteNeedsInputMonitoring(app));
    // Off again, so the message has to outrank the keyboard hint and not just the ready text.
    app.hotkeyReady = false;
    app.statusMessage = std::string("Permission denied");
    EXPECT_EQ(paletteStatusText(app), "Permission denied");
    // The access is still missing, but the flag follows the line that is shown, and the message
    // has taken its place.
    EXPECT_FALSE(paletteNeedsInputMonitoring(app));
    app.meetingActive = true;
    EXPECT_EQ(paletteStatusText(app), "Meeting is recording");
    app.phase = CapturePhase::working("Polishing…");
    EXPECT_EQ(paletteStatusText(app), "Polishing…");
    app.phase = CapturePhase::handsFree();
    EXPECT_EQ(paletteStatusText(app), "Listening…");
}
