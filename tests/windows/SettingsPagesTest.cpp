// The settings pages over a model on the virtual clock with the real stores, drawn off screen.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <fstream>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "ui/EmptyStateView.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/KeyPress.hpp"
#include "ui/ShortcutHint.hpp"
#include "ui/StatusBadge.hpp"
#include "windows/DictationSettings.hpp"
#include "windows/DictionarySettings.hpp"
#include "windows/GeneralSettings.hpp"
#include "windows/LanguageField.hpp"
#include "windows/LanguageSettings.hpp"
#include "windows/ModelSettings.hpp"
#include "windows/ShortcutRecorder.hpp"
#include "windows/ShortcutSettings.hpp"

using namespace lark;
using lark::test::AppHarness;

namespace {

struct SettingsPages : ::testing::Test {
    SettingsPages() { test::qtApplication(); }
    test::ScopedLocale english{"en_US.UTF-8"};
};

// Reads the file afresh at each call, so a matching value proves the change was already saved. A
// missing or broken file throws and fails the test, while a missing key reads as null and fails
// the comparison.
nlohmann::json storedSettings(AppModel& app) {
    std::ifstream in(app.settings.url());
    return nlohmann::json::parse(in);
}

// Keeps the order of the choices, so comparing the result checks the order of the list as well.
// Names follow the locale in force when this is called.
std::vector<std::string> names(const std::vector<SpeechChoice>& choices) {
    std::vector<std::string> out;
    for (SpeechChoice c : choices) out.push_back(shownName(c));
    return out;
}

}  // namespace

// Covers both directions: a click must reach setting, file and login item, and a setting assigned
// by other code must reach the toggle.
TEST_F(SettingsPages, TheTogglesWriteTheirSettingAtOnceAndFollowChangesMadeElsewhere) {
    AppHarness h;
    auto& s = h.app().settings;
    ui::GeneralSettings general(h.app());
    ui::DictationSettings dictation(h.app());

    general.launchAtLogin()->toggle()->click();
    EXPECT_TRUE(s.launchAtLogin.get());
    EXPECT_EQ(storedSettings(h.app())["launchAtLogin"], true);
    EXPECT_EQ(h.loginItem.events, std::vector<std::string>{"register"});

    dictation.polish()->toggle()->click();
    EXPECT_FALSE(s.polishEnabled.get());
    EXPECT_EQ(storedSettings(h.app())["polishEnabled"], false);
    dictation.systemAudio()->toggle()->click();
    EXPECT_TRUE(s.systemAudioInMeetings.get());
    EXPECT_EQ(h.permissions.count("requestScreenCaptureAccess"), 0);  // asked when a meeting starts

    s.polishEnabled = true;
    // Assigning the setting moves the toggle but leaves the login item alone: its record still
    // holds the single "register" from the click. Registration therefore hangs on the click, not
    // on the setting's value.
    s.launchAtLogin = false;
    EXPECT_TRUE(dictation.polish()->toggle()->isChecked());
    EXPECT_FALSE(general.launchAtLogin()->toggle()->isChecked());
    // Showing an outside change writes nothing more.
    EXPECT_EQ(h.loginItem.events, std::vector<std::string>{"register"});

    // This build carries no update key: the automatic check shows as unavailable.
    EXPECT_FALSE(general.automaticUpdates()->isEnabled());
    EXPECT_FALSE(general.automaticUpdates()->toggle()->isChecked());
}

TEST_F(SettingsPages, ADetailTextWrapsAndThePageKeepsItsWidth) {
    AppHarness h;
    ui::DictationSettings page(h.app());
    // Starts wider than the page may be, so that the 560 found after adjustSize() cannot be a
    // leftover of the starting size.
    page.resize(900, 900);
    page.adjustSize();
    EXPECT_EQ(page.width(), 560);
    EXPECT_TRUE(page.systemAudio()->detail()->wordWrap());
    // Wrapped text needs more height in 200 pixels than in 2000; equal heights would mean the text
    // stays on one line.
    EXPECT_GT(page.systemAudio()->detail()->heightForWidth(200),
              page.systemAudio()->detail()->heightForWidth(2000));
}

TEST_F(SettingsPages, TheLanguageSearchMatchesTheShownNameOrTheWholeCode) {
    const auto all = allSpeechChoices();
    using ui::LanguageField;
    struct Case {
        const char* locale;
        const char* query;
        std::vector<std::string> expected;
    };
    // In English "de" finds German by its code alone, while "it" finds Italian and also
    // Lithuanian, whose name contains it. In German "de" matches inside Deutsch and
    // Niederländisch. Names of the other locale find nothing, and "danisch" finds Dänisch because
    // diacritics are ignored.
    const std::vector<Case> cases{
        {"en_US.UTF-8", "de", {"German"}},
        {"en_US.UTF-8", "DE", {"German"}},
        {"en_US.UTF-8", "it", {"Italian", "Lithuanian"}},
        {"en_US.UTF-8", "yue", {"Cantonese"}},
        {"en_US.UTF-8", "Deutsch", {}},
        {"en_US.UTF-8", " \n automatic\t", {"Automatic"}},
        {"de_DE.UTF-8", "de", {"Deutsch", "Niederländisch"}},
        {"de_DE.UTF-8", "danisch", {"Dänisch"}},
        {"de_DE.UTF-8", "German", {}},
    };
    for (const Case& c : cases) {
        // Has to stay in force for both filtered() and names(), as each works with the names of
        // the current locale.
        test::ScopedLocale locale{c.locale};
        EXPECT_EQ(names(LanguageField::filtered(all, QString::fromUtf8(c.query))), c.expected)
            << c.locale << " " << c.query;
    }
    // A query of blanks is trimmed to nothing and so filters nothing: all 58 choices remain.
    EXPECT_EQ(LanguageField::filtered(all, "  \n").size(), 58u);
    // "e" is no code of its own; it still finds names.
    const auto byE = LanguageField::filtered(all, "e");
    EXPECT_EQ(std::count(byE.begin(), byE.end(), SpeechChoice::english), 1);
}

// The setting, not the list's current row, holds the choice. A search may empty the list without
// touching it, and clearing the search selects the row again from the setting.
TEST_F(SettingsPages, TheLanguageListsWriteTheChoiceAndKeepItThroughASearch) {
    AppHarness h;
    ui::LanguageSettings page(h.app());
    auto* speech = page.speech();
    auto* target = page.translateTo();
    EXPECT_EQ(speech->list()->count(), 58);
    // One fewer than the 58 speech choices, because a translation needs a definite target and
    // automatic is left out.
    EXPECT_EQ(target->list()->count(), 57);
    const auto targets = target->shown();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), SpeechChoice::automatic), 0);
    EXPECT_EQ(target->list()->currentItem()->text(), "English");

    speech->searchField()->setText("fren");
    ASSERT_EQ(speech->list()->count(), 1);
    // Making the row current is enough to store the choice; no further confirmation is needed.
    speech->list()->setCurrentRow(0);
    EXPECT_EQ(h.app().settings.language.get(), SpeechChoice::french);
    EXPECT_EQ(storedSettings(h.app())["language"], "french");

    speech->searchField()->setText("zzz");  // nothing listed: the setting stays
    EXPECT_EQ(speech->list()->count(), 0);
    EXPECT_EQ(h.app().settings.language.get(), SpeechChoice::french);
    speech->searchField()->clear();
    EXPECT_EQ(speech->list()->currentItem()->text(), "French");

    h.app().settings.translateTarget = SpeechChoice::japanese;  // changed elsewhere
    EXPECT_EQ(target->list()->currentItem()->text(), "Japanese");
}

TEST_F(SettingsPages, TheDictionaryAddsTrimmedPairsAndRefusesABlankHeard) {
    AppHarness h;
    ui::DictionarySettings page(h.app());
    // Goes back to the store at each call, so each check sees the entries as the step before left
    // them.
    const auto& entries = [&]() -> const auto& { return h.app().dictionary.dictionary().get().entries; };

    page.heardField()->setText("   ");
    // Written is filled while Heard holds only blanks, which shows that the button depends on
    // Heard.
    page.writtenField()->setText("Larkscriber");
    EXPECT_FALSE(page.addButton()->isEnabled());
    page.heardField()->setText(" lark scriber ");
    EXPECT_TRUE(page.addButton()->isEnabled());
    page.addButton()->click();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].heard, "lark scriber");
    EXPECT_EQ(entries()[0].written, "Larkscriber");
    EXPECT_TRUE(page.heardField()->text().isEmpty());
    EXPECT_TRUE(page.writtenField()->text().isEmpty());
    EXPECT_EQ(page.countLabel()->text(), "1 word");

    // Return in Written with Heard empty adds nothing, yet clears the fields.
    page.writtenField()->setText("Written");
    // Emits the signal without a key event, reaching the add path even though the button is
    // disabled. The blank check must therefore hold there too and not just in the button's state.
    QMetaObject::invokeMethod(page.writtenField(), "returnPressed");
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(page.writtenField()->text().isEmpty());

    // Saved to the store's file.
    std::ifstream in(h.app().dictionary.url());
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("lark scriber"),
              std::string::npos);
}

TEST_F(SettingsPages, TheDictionarySearchesEditsAndRemovesTheSelectedPair) {
    AppHarness h;
    auto& store = h.app().dictionary;
    // Added before the page is built, in this order, so "cafe" is row 0 and "lark" row 1 in the
    // checks that follow.
    store.add("cafe", "Café");
    store.add("lark", "Lark");
    ui::DictionarySettings page(h.app());
    EXPECT_EQ(page.table()->rowCount(), 2);
    EXPECT_FALSE(page.emptyState()->isVisibleTo(&page));

    page.searchField()->setText("CAFÉ");  // case and diacritics ignored, either column
    EXPECT_EQ(page.table()->rowCount(), 1);
    page.searchField()->setText("xyz");
    EXPECT_EQ(page.table()->rowCount(), 0);
    EXPECT_TRUE(page.emptyState()->isVisibleTo(&page));
    // The label counts the whole dictionary, so it still says 2 while the search shows no rows.
    EXPECT_EQ(page.countLabel()->text(), "2 words");
    page.searchField()->clear();

    // A cell edit is one update and one save, not trimmed, and may be empty.
    auto* cell = static_cast<QLineEdit*>(page.table()->cellWidget(1, 1));
    cell->setFocus();
    cell->clear();
    cell->insert("Lark ");
    EXPECT_EQ(store.dictionary().get().entries[1].written, "Lark ");
    cell->selectAll();
    cell->del();
    EXPECT_EQ(store.dictionary().get().entries[1].written, "");
    // Rebuilding the table on each change would replace the editor under the cursor and interrupt
    // typing.
    EXPECT_EQ(page.table()->cellWidget(1, 1), cell);  // the cell typed in stays

    // Editing inside a cell does not select its pair, so there is nothing to remove until a
    // current cell is set.
    EXPECT_FALSE(page.removeButton()->isEnabled());
    page.table()->setCurrentCell(0, 0);
    ASSERT_TRUE(page.selection());
    EXPECT_TRUE(page.removeButton()->isEnabled());
    page.removeButton()->click();
    ASSERT_EQ(store.dictionary().get().entries.size(), 1u);
    EXPECT_EQ(store.dictionary().get().entries[0].heard, "lark");
    // After a removal the selection is empty and does not pass to the next row, so a second click
    // cannot remove "lark" by accident.
    EXPECT_FALSE(page.selection());
    EXPECT_FALSE(page.removeButton()->isEnabled());

    store.remove(store.dictionary().get().entries[0].id);  // elsewhere
    EXPECT_EQ(page.table()->rowCount(), 0);
    EXPECT_EQ(page.countLabel()->text(), "0 words");
}

// The badge has three states checked in a fixed order: not set comes first, then taken by another
// app, then ready.
TEST_F(SettingsPages, ShortcutStatesFollowTheComponentAndTheConflictCheck) {
    AppHarness h;
    auto& app = h.app();
    ui::ShortcutSettings page(app);
    auto* badge = page.shortcutBadge("commandPalette");
    EXPECT_EQ(badge->title(), "Ready");

    app.shortcutConflicts = std::set<std::string>{"commandPalette"};
    EXPECT_EQ(badge->title(), "Taken by another app");

    auto* recorder = page.recorder("commandPalette");
    // The conflict set still names commandPalette here, yet the badge reports the missing
    // shortcut, as there is no combination left to be taken.
    recorder->clearButton()->click();
    EXPECT_FALSE(h.shortcuts.shortcut(platform::shortcuts::commandPalette));
    EXPECT_EQ(badge->title(), "Not set");  // before the taken state
    EXPECT_TRUE(recorder->caps()->isHidden());

    // Recording holds no grab, and stores the combination typed.
    recorder->recordButton()->click();
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_FALSE(h.shortcuts.isEnabled());
    QKeyEvent ctrlK(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    // Delivered straight to the recorder and handled before the call returns, so the checks need
    // no focus and no event loop.
    QCoreApplication::sendEvent(recorder, &ctrlK);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(h.shortcuts.isEnabled());
    const auto stored = h.shortcuts.shortcut(platform::shortcuts::commandPalette);
    ASSERT_TRUE(stored);
    // Control is stored as the component's cmdKey, though the caps show it as Ctrl.
    EXPECT_EQ(stored->modifiers, platform::carbon::cmdKey | platform::carbon::shiftKey);
    EXPECT_EQ(recorder->caps()->keys(), (QStringList{"Shift", "Ctrl", "K"}));
    // The set is emptied first, since the old conflict would otherwise still count against the new
    // combination.
    app.shortcutConflicts = std::set<std::string>{};
    EXPECT_EQ(badge->title(), "Ready");

    // A window that hides ends the recording and gives the grabs back.
    page.show();
    recorder->startRecording();
    page.hide();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(h.shortcuts.isEnabled());
}

// Control becomes the component's command modifier and a key without any modifier gives no
// shortcut. Comparing with the default shortcuts checks key code and modifiers together.
TEST_F(SettingsPages, TheRecorderTranslatesKeyPressesIntoTheComponentsCodes) {
    using ui::ShortcutRecorder;
    EXPECT_EQ(ShortcutRecorder::shortcutFor(Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier),
              platform::shortcuts::rewriteSelection.defaultShortcut);
    EXPECT_EQ(ShortcutRecorder::shortcutFor(Qt::Key_Space, Qt::MetaModifier | Qt::ShiftModifier),
              platform::shortcuts::commandPalette.defaultShortcut);
    EXPECT_FALSE(ShortcutRecorder::shortcutFor(Qt::Key_K, Qt::NoModifier));  // no modifier
    const auto f12 = ShortcutRecorder::shortcutFor(Qt::Key_F12, Qt::AltModifier);
    ASSERT_TRUE(f12);
    EXPECT_EQ(ui::shortcutCaps(*f12), (QStringList{"⌥", "F12"}));
}

TEST_F(SettingsPages, TheDictationKeySwitchReleasesAHeldKeyAndTheHintsFollow) {
    AppHarness h;
    auto& app = h.app();
    ui::ShortcutSettings page(app);
    EXPECT_EQ(page.holdHint()->keyCaps()->keys(), QStringList{"Right Alt"});
    EXPECT_EQ(page.keyBadge()->title(), "Keyboard access required");
    EXPECT_FALSE(page.inputMonitoringNote()->isHidden());

    std::vector<double> released;
    // Takes the place of the release handler for this test, so a release is recorded here. Only
    // the number of releases is checked, not the time held.
    app.hotkeys.onRelease = [&](double held) { released.push_back(held); };
    // Sets the held state directly, without a key event, so that changing the key has something to
    // release.
    app.hotkeys.edge.isDown = true;  // the right Option key is held
    ASSERT_TRUE(app.hotkeys.isKeyDown());
    page.dictationKeyPicker()->setCurrentIndex(1);
    // Setting the index in code does not emit activated(), which Qt reserves for the user's
    // choice, so it is emitted by hand.
    QMetaObject::invokeMethod(page.dictationKeyPicker(), "activated", Q_ARG(int, 1));
    EXPECT_EQ(released.size(), 1u);
    EXPECT_EQ(app.settings.dictationKey.get(), DictationKey::leftOption);
    EXPECT_EQ(app.hotkeys.keyCode(), 58);
    EXPECT_EQ(page.holdHint()->keyCaps()->keys(), QStringList{"Left Alt"});

    h.permissions.listenEvents = true;
    // Changing the permission alone redraws nothing; the badge and the note follow once the
    // dictation key is refreshed.
    app.refreshDictationKey();
    EXPECT_EQ(page.keyBadge()->title(), "Ready");
    EXPECT_TRUE(page.inputMonitoringNote()->isHidden());

    // The accessibility note goes once the process is trusted (redrawn at the permission poll).
    EXPECT_FALSE(page.accessibilityNote()->parentWidget()->isHidden());
    h.permissions.accessibilityTrusted = true;
    // The new number is what tells the page to look at the permissions again; its value has no
    // other use here.
    app.permissionRevision = app.permissionRevision.get() + 1;
    EXPECT_TRUE(page.accessibilityNote()->parentWidget()->isHidden());
}

// The Shortcuts page warns of nothing as it is built and shown: its route texts, empty on X11,
// take no negative height.
TEST_F(SettingsPages, TheShortcutsPageOpensWithoutALayoutWarning) {
    AppHarness h;
    // The message handler is a plain function pointer, so the lambda cannot capture anything and
    // the list has to be static. It is cleared because it outlives the test when tests are
    // repeated.
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler earlier = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg) warnings.push_back(text.toStdString());
    });
    {
        // The inner block destroys the page while the handler is still installed, so warnings from
        // its destruction are collected too.
        ui::ShortcutSettings page(h.app());
        page.show();
        // Lets the layout work queued by show() run before the heights are read.
        QCoreApplication::processEvents();
        for (QLabel* label : page.findChildren<QLabel*>()) EXPECT_GE(label->minimumHeight(), 0);
    }
    // Put back before the warnings are judged, so later messages go to the earlier handler again.
    // Warnings other than negative sizes are tolerated.
    qInstallMessageHandler(earlier);
    for (const auto& w : warnings) EXPECT_EQ(w.find("Negative sizes"), std::string::npos) << w;
}
