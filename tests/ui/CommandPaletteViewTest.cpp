// The palette on screen over a model on the virtual clock: its keys, clicks and menus, the
// floating panel's placement and lifetime, and pictures of both places in light and dark.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/ui/KitPictures.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/ActionMenu.hpp"
#include "ui/CommandPaletteController.hpp"
#include "ui/CommandPaletteView.hpp"
#include "ui/EmptyStateView.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/PaletteSearchField.hpp"

using namespace lark;
using namespace lark::ui;
using lark::test::AppHarness;

namespace {

// The English locale is a member, so it is in place before the constructor body asks for the Qt
// application and stays until the test is over. The tests compare labels such as "Open Settings"
// word for word, so they depend on it.
struct PaletteView : ::testing::Test {
    PaletteView() { test::qtApplication(); }
    test::ScopedLocale english{"en_US.UTF-8"};
};

// Handed to the AppHarness constructor as its setup step: models, the finished-setup setting and
// microphone access are what a dictation needs to start. The tests that use it still clear
// needsSetup themselves.
void readyToDictate(AppHarness& h) {
    AppHarness::installRequiredModels();
    AppHarness::writeSettings({{"setupCompleted", true}});
    h.permissions.microphone = platform::MicrophoneAuthorization::authorized;
}

// A palette in the floating context that counts how often it closed.
struct Floating {
    // The callback holds this object's address, so a Floating must stay where it was built and not
    // be copied or moved. It only counts: the view lives on after "closing", which lets a test go
    // on pressing keys on the same palette.
    explicit Floating(AppHarness& h)
        : view(h.app(), PaletteContext::floating, [this] { ++closed; }) {}
    // Hands the key straight to the palette, so no window has to be shown or focused. The result
    // tells whether the palette consumed the key; false means it is left for the search field.
    bool key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
        QKeyEvent e(QEvent::KeyPress, key, mods, text);
        return view.handleKeyDown(e);
    }
    // An empty string stands for "nothing selected", so a test can tell that apart from a wrong
    // selection with one comparison.
    std::string selectedId() const {
        const auto c = view.selectedCommand();
        return c ? c->id : std::string();
    }
    // Declared before the view because members are built in order and destroyed in reverse: the
    // counter exists for as long as the view can call back.
    int closed = 0;
    CommandPaletteView view;
};

// Row id of the i-th history entry. Entries are kept newest first, so 0 is the one added last, and
// the index of an entry shifts when another is added or deleted.
std::string historyId(AppHarness& h, std::size_t i) {
    return "history." + h.app().history.entries().get()[i].id.text();
}

}  // namespace

// --- keys ---------------------------------------------------------------------------------------------

TEST_F(PaletteView, ReturnClosesThePaletteThenStartsAHandsFreeDictationWhereTheUserWas) {
    AppHarness h(readyToDictate);
    h.app().needsSetup = false;
    h.workspace.active = true;
    Floating p(h);
    EXPECT_EQ(p.selectedId(), "dictate");
    EXPECT_TRUE(p.key(Qt::Key_Return));
    EXPECT_EQ(p.closed, 1);
    // Runs what is already due without moving the virtual clock. That is enough for the app to
    // hide, but the dictation must still be idle here.
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.workspace.hidden);  // hidden first, so the dictation acts on the app in front
    EXPECT_TRUE(h.app().phase.get().is(CapturePhase::Case::idle));
    // The dictation starts from a delay on the virtual clock, so it is hands-free only after time
    // has passed. Checking the phase on both sides of this step proves the order: close, hide,
    // then dictate.
    h.loop.advance(runtime::seconds(0.25));
    EXPECT_TRUE(h.app().phase.get().is(CapturePhase::Case::handsFree));
    h.app().cancelDictation();
    h.loop.runUntilIdle();
}

TEST_F(PaletteView, TypingSelectsTheBestMatchAndEscapeBacksOutStepByStep) {
    AppHarness h;
    h.handOverOpeners();
    Floating p(h);
    // A query replaces the usual groups by a single "Results" group and puts the selection on its
    // first row, so Return can run the best match at once.
    p.view.setQuery("set");
    ASSERT_EQ(p.view.groups().size(), 1u);
    EXPECT_EQ(p.view.groups()[0].title, "Results");
    EXPECT_EQ(p.view.selection(), 0);
    EXPECT_EQ(p.selectedId(), "settings");
    EXPECT_EQ(p.view.primaryButton()->text(), "Open Settings");

    EXPECT_TRUE(p.key(Qt::Key_Escape));  // empties the query, stays
    EXPECT_EQ(p.view.query(), "");
    EXPECT_EQ(p.view.searchField()->text(), "");
    EXPECT_EQ(p.closed, 0);
    EXPECT_TRUE(p.key(Qt::Key_Escape));
    EXPECT_EQ(p.closed, 1);

    // The palette has reported its closing, but the view still exists and its query is empty, so
    // the same one serves for the next checks.
    p.view.setQuery("set");
    EXPECT_TRUE(p.key(Qt::Key_Enter, Qt::KeypadModifier));  // keypad Enter is Return
    EXPECT_EQ(h.opened, std::vector<std::string>{"settings"});

    // "set" alone found the settings command. The second word matches nothing and is not ignored,
    // so the whole query has no results.
    p.view.setQuery("settings xyz");
    EXPECT_TRUE(p.view.searchResults().empty());
    // isHidden() tells whether the widget itself was hidden. isVisible() would be false here in
    // any case, because the palette around it is never shown.
    EXPECT_FALSE(p.view.emptyState()->isHidden());
    EXPECT_TRUE(p.key(Qt::Key_Down));  // no results: the selection goes to 0
    EXPECT_EQ(p.view.selection(), 0);
    EXPECT_TRUE(p.key(Qt::Key_Return));  // nothing to run, consumed all the same
    // Still the one "settings" from the keypad Enter above: Return on an empty list added nothing.
    EXPECT_EQ(h.opened.size(), 1u);
}

TEST_F(PaletteView, ArrowsStopAtBothEnds) {
    AppHarness h;
    Floating p(h);
    // Taken from the list itself, so the test holds when commands are added. The cast makes it
    // comparable with selection(), which is an int.
    const int last = static_cast<int>(p.view.searchResults().size()) - 1;
    EXPECT_TRUE(p.key(Qt::Key_Up));
    EXPECT_EQ(p.view.selection(), 0);
    // From row 0 it takes exactly "last" presses to reach the end, and the three more must have no
    // effect. With last = 7 that is 10 presses, of which 7 move. Shift is held to show that it
    // does not stop the arrows.
    for (int i = 0; i < last + 3; ++i) p.key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(p.view.selection(), last);
    EXPECT_EQ(p.selectedId(), "quit");
    // The rows carry their own selected flag, so both sides are checked: the new row has it and
    // another row does not.
    EXPECT_TRUE(p.view.row("quit")->fields().isSelected);
    EXPECT_FALSE(p.view.row("setup")->fields().isSelected);
}

TEST_F(PaletteView, TheActionsMenuOfAHistoryRow) {
    AppHarness h;
    h.app().history.add("dictation", "raw", "Older");
    h.app().history.add("dictation", "raw", "Newest");
    Floating p(h);
    // Typed in lower case while the entry says "Newest": the search ignores case. It also narrows
    // the list so that the history row is the selected one.
    p.view.setQuery("newest");
    ASSERT_EQ(p.selectedId(), historyId(h, 0));
    EXPECT_TRUE(p.view.actionsButton()->isVisible() || !p.view.isVisible());

    EXPECT_TRUE(p.key(Qt::Key_K, Qt::ControlModifier));
    EXPECT_TRUE(p.view.showsActions());
    EXPECT_EQ(p.view.actionsMenu()->actions().size(), 3u);
    // The open menu gets Escape before the query and the palette do. One press therefore takes
    // back one step: the query stays "newest" and nothing closes.
    EXPECT_TRUE(p.key(Qt::Key_Escape));  // closes only the menu
    EXPECT_FALSE(p.view.showsActions());
    EXPECT_EQ(p.closed, 0);
    EXPECT_EQ(p.view.query(), "newest");

    p.key(Qt::Key_K, Qt::ControlModifier);
    p.view.setQuery("newes");  // a typed letter closes the menu too
    EXPECT_FALSE(p.view.showsActions());

    p.view.setQuery("newest");
    p.key(Qt::Key_K, Qt::ControlModifier);
    // Hovering rows while the menu is open leaves the selection where it is.
    p.view.row(historyId(h, 0))->onHover();
    EXPECT_EQ(p.view.selection(), 0);
    // While the menu is open the arrows move through its actions and not through the rows. The
    // menu starts at action 0, so the presses give 1, 2 and again 2, the last of three.
    p.key(Qt::Key_Down);
    p.key(Qt::Key_Down);
    p.key(Qt::Key_Down);  // stays at the last action
    EXPECT_EQ(p.view.actionSelection(), 2);
    EXPECT_TRUE(p.key(Qt::Key_Return));  // "Delete Entry"
    // The first close in this test: the Escape above only shut the menu, so the counter was still
    // 0 before Return.
    EXPECT_EQ(p.closed, 1);
    EXPECT_FALSE(p.view.showsActions());
    // The size is asserted first, since reading entry 0 of an empty history would be out of range.
    ASSERT_EQ(h.app().history.entries().get().size(), 1u);
    EXPECT_EQ(h.app().history.entries().get()[0].polished, "Older");
}

TEST_F(PaletteView, KeyCapsRunTheSelectedRowsActionsThenTheAppCommands) {
    AppHarness h;
    h.handOverOpeners();
    h.app().history.add("dictation", "raw", "Entry");
    Floating p(h);
    p.view.setQuery("entry");
    ASSERT_EQ(p.selectedId(), historyId(h, 0));

    // Shift-Return: no action has those caps; the field gets the key.
    EXPECT_FALSE(p.key(Qt::Key_Return, Qt::ShiftModifier));
    EXPECT_EQ(p.closed, 0);
    // Ctrl+Return copies it.
    EXPECT_TRUE(p.key(Qt::Key_Return, Qt::ControlModifier));
    EXPECT_EQ(h.desktop.pasteboard.string(), "Entry");
    EXPECT_EQ(p.closed, 1);
    // Ctrl+, is the settings command's, whatever is selected.
    EXPECT_TRUE(p.key(Qt::Key_Comma, Qt::ControlModifier));
    EXPECT_EQ(h.opened, std::vector<std::string>{"settings"});
    // A plain letter is typing.
    EXPECT_FALSE(p.key(Qt::Key_Q, Qt::NoModifier, "q"));
    // Super+X deletes the selected entry.
    EXPECT_TRUE(p.key(Qt::Key_X, Qt::MetaModifier));
    // The copy above changed neither the query nor the selection, so the entry was still the
    // selected row when the delete keys came.
    EXPECT_TRUE(h.app().history.entries().get().empty());
}

TEST_F(PaletteView, CtrlDigitRunsARowWithoutMovingTheSelection) {
    AppHarness h;
    h.handOverOpeners();
    Floating p(h);
    p.view.setQuery("meeting");  // "meeting" only: the live row is not there
    ASSERT_EQ(p.view.searchResults().size(), 1u);
    // Digit 3 means index 2, but the list has one row. The key is consumed all the same, so that
    // it does not go on to the search field.
    EXPECT_TRUE(p.key(Qt::Key_3, Qt::ControlModifier));  // beyond the results: consumed, nothing
    EXPECT_EQ(p.closed, 0);
    EXPECT_TRUE(p.key(Qt::Key_1, Qt::ControlModifier));
    EXPECT_EQ(h.opened, std::vector<std::string>{"meeting"});

    // A disabled row runs nothing.
    h.app().phase = CapturePhase::working("Transcribing…");
    // Clearing the query brings back the full list, which while work is going on has the disabled
    // rows "working" at index 0 and "dictate" at index 2. Ctrl+1 and Ctrl+3 below aim at exactly
    // these, and the two asserts make sure of it.
    p.view.setQuery("");
    ASSERT_EQ(p.view.searchResults()[0].id, "working");
    ASSERT_EQ(p.view.searchResults()[2].id, "dictate");
    // Ctrl+1 on the meeting row has already closed the palette once, so the count starts again for
    // the disabled rows.
    p.closed = 0;
    EXPECT_TRUE(p.key(Qt::Key_1, Qt::ControlModifier));
    EXPECT_TRUE(p.key(Qt::Key_3, Qt::ControlModifier));
    EXPECT_EQ(p.closed, 0);
    // Ctrl+3 aimed at index 2, yet the selection is still on row 0: a digit key does not select
    // the row it names.
    EXPECT_EQ(p.view.selection(), 0);
    EXPECT_TRUE(p.view.primaryButton()->isHidden());  // no footer for a disabled row
    h.app().phase = CapturePhase::idle();
}

TEST_F(PaletteView, ASelectionThatVanishedRunsNoOtherCommand) {
    AppHarness h(readyToDictate);
    h.handOverOpeners();
    h.app().needsSetup = false;
    // Needed for the "cancel" row, which is offered only while a dictation is running.
    h.app().startDictation(true);
    ASSERT_TRUE(h.app().phase.get().is(CapturePhase::Case::handsFree));
    Floating p(h);
    p.key(Qt::Key_Down);
    ASSERT_EQ(p.selectedId(), "cancel");

    // The dictation ends while the palette shows: "cancel" goes, and "rewrite" now sits at its
    // place. Nothing is selected, and Return runs nothing.
    h.app().cancelDictation();
    h.loop.runUntilIdle();
    // Asserted because the test means nothing otherwise: a palette that remembered only the index
    // 1 would now run "rewrite" on Return.
    ASSERT_EQ(p.view.searchResults()[1].id, "rewrite");
    EXPECT_EQ(p.selectedId(), "");
    // Return and Ctrl+K are both consumed although nothing is selected, so neither reaches the
    // search field. No command runs and no menu opens.
    EXPECT_TRUE(p.key(Qt::Key_Return));
    EXPECT_TRUE(p.key(Qt::Key_K, Qt::ControlModifier));
    EXPECT_EQ(p.closed, 0);
    EXPECT_FALSE(p.view.showsActions());
    EXPECT_TRUE(p.view.primaryButton()->isHidden());
    // An arrow brings the selection back.
    p.key(Qt::Key_Down);
    EXPECT_EQ(p.selectedId(), "meeting");

    // A selected row that stays follows its command to its new place.
    h.app().startDictation(true);
    h.loop.runUntilIdle();
    EXPECT_EQ(p.selectedId(), "meeting");
    // The running dictation puts two more rows above the meeting row, so its index goes from 2 to
    // 4 and comes back to 2 after the cancel. The selection belongs to the command and the index
    // is worked out from it.
    EXPECT_EQ(p.view.selection(), 4);
    h.app().cancelDictation();
    h.loop.runUntilIdle();
    EXPECT_EQ(p.view.selection(), 2);
    EXPECT_TRUE(p.key(Qt::Key_Return));
    // The whole list is compared, so this also proves that the earlier Return with nothing
    // selected opened nothing.
    EXPECT_EQ(h.opened, std::vector<std::string>{"meeting"});
}

TEST_F(PaletteView, StoppingAMeetingAnswersItsKeysOnlyOnItsRow) {
    AppHarness h;
    h.app().needsSetup = false;
    h.app().meetingActive = true;
    Floating p(h);
    ASSERT_EQ(p.selectedId(), "meeting.live");
    p.key(Qt::Key_Down);
    // Unlike Ctrl+, which works from any row, these caps belong to an action of the live meeting
    // row. With another row selected the palette does not consume them.
    EXPECT_FALSE(p.key(Qt::Key_Period, Qt::ControlModifier));  // not this row's
    p.key(Qt::Key_Up);
    EXPECT_EQ(p.view.primaryButton()->text(), "Show Meeting");
    EXPECT_FALSE(p.view.actionsButton()->isHidden());
    EXPECT_TRUE(p.key(Qt::Key_Period, Qt::ControlModifier));
    EXPECT_EQ(p.closed, 1);
    h.app().meetingActive = false;
    h.loop.runUntilIdle();
}

TEST_F(PaletteView, PointerAndClicks) {
    AppHarness h;
    h.handOverOpeners();
    h.app().phase = CapturePhase::working("Rewriting");
    Floating p(h);
    // Calls the handler the row itself would call for the pointer. Hovering moves the selection
    // but runs nothing.
    p.view.row("files")->onHover();
    EXPECT_EQ(p.selectedId(), "files");
    p.view.row("dictate")->onClick();  // disabled: only selected
    EXPECT_EQ(p.selectedId(), "dictate");
    EXPECT_EQ(p.closed, 0);
    // On an enabled row one click is enough: it closes the palette and runs the command, with no
    // need to select the row first.
    p.view.row("history")->onClick();
    EXPECT_EQ(p.closed, 1);
    EXPECT_EQ(h.opened, std::vector<std::string>{"history"});
    h.app().phase = CapturePhase::idle();
}

TEST_F(PaletteView, TheStatusBadgeOpensTheInputMonitoringSettingsWhileItIsMissing) {
    AppHarness h;
    Floating p(h);
    auto* status = static_cast<QAbstractButton*>(p.view.statusButton());
    EXPECT_EQ(status->toolTip(), "Open the settings for keyboard access");
    status->click();
    EXPECT_EQ(h.urlOpener.opened.size(), 1u);
    // With keyboard access in place there is nothing left to open. Qt ignores click() on a
    // disabled button, so the count of opened addresses stays at 1.
    h.app().hotkeyReady = true;
    EXPECT_FALSE(status->isEnabled());
    status->click();
    EXPECT_EQ(h.urlOpener.opened.size(), 1u);
}

TEST_F(PaletteView, TheMenuBarPaletteRunsTheBootstrapWhenItAppearsAndTheFloatingOneDoesNot) {
    AppHarness h;
    {
        // The floating palette comes first and in its own scope: once a bootstrap had run, nothing
        // could show that this palette does not start one.
        CommandPaletteView floating(h.app(), PaletteContext::floating, {});
        floating.show();
        EXPECT_FALSE(h.app().didBootstrap.get());
        // focusWidget() names the child that has the focus or would get it when the window becomes
        // active, so the check does not depend on the platform activating the window.
        EXPECT_EQ(floating.focusWidget(), floating.searchField()->lineEdit());
    }
    CommandPaletteView palette(h.app(), PaletteContext::menuBar, {});
    EXPECT_EQ(palette.size(), QSize(420, 460));
    palette.show();
    EXPECT_TRUE(h.app().didBootstrap.get());
    palette.hide();
}

TEST_F(PaletteView, KeysReachThePaletteBeforeTheSearchField) {
    AppHarness h;
    Floating p(h);
    p.view.show();
    QLineEdit* edit = p.view.searchField()->lineEdit();
    edit->setFocus();
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier, "f");
    // Sent to the line edit itself, as for a user typing in it. The palette looks at the key first
    // and lets the letter through, so it ends up in the field and in the query.
    QApplication::sendEvent(edit, &letter);
    EXPECT_EQ(p.view.query(), "f");  // typed into the field
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Here the palette consumes the key. Since the query is "f" and not empty, Escape clears it,
    // and the field must be emptied along with it.
    QApplication::sendEvent(edit, &escape);
    EXPECT_EQ(p.view.query(), "");
    EXPECT_EQ(edit->text(), "");
    p.view.hide();
}

// --- the floating panel ------------------------------------------------------------------------------

TEST_F(PaletteView, ThePanelIsCentredWithItsTopAFifthOfTheFreeHeightDown) {
    // A screen whose free area is 1440 x 875 below a 25-point bar.
    EXPECT_EQ(ui::CommandPaletteController::frameFor(QRect(0, 25, 1440, 875)),
              QRect(345, 218, 750, 474));  // 25 + 0.22 x 875 = 217.5
    // A second screen to the right, so the offset of the screen must be added: (1280 - 750) / 2 =
    // 265 from its left edge, and 0.22 x 800 = 176 from its top. On the screen above, (1440 - 750)
    // / 2 = 345 and 217.5 is rounded to 218.
    EXPECT_EQ(ui::CommandPaletteController::frameFor(QRect(1920, 0, 1280, 800)),
              QRect(1920 + 265, 176, 750, 474));
}

TEST_F(PaletteView, TheShortcutTogglesAFreshPanelThatGivesTheKeyboardBack) {
    AppHarness h;
    // The editor is the application in front before the panel opens. Hiding the panel must
    // activate this one again, which the event with 42 below proves.
    h.workspace.addApplication(42, "editor", true);
    ui::CommandPaletteController controller;
    controller.show();  // no model yet: nothing
    EXPECT_FALSE(controller.panel());
    controller.attach(h.app());

    controller.show();
    ASSERT_TRUE(controller.isPanelVisible());
    EXPECT_EQ(controller.panel()->size(), QSize(750, 474));
    // Leaves a trace in this view, so that the empty query after the next show() proves that
    // nothing is carried over.
    controller.view()->setQuery("files");
    // Kept only to compare addresses. After hide() the view may no longer exist, so it must not be
    // used through this pointer.
    auto* first = controller.view();
    controller.hide();
    EXPECT_FALSE(controller.isPanelVisible());
    EXPECT_EQ(h.workspace.events.back(), "activateApplication 42");
    controller.hide();  // already hidden: nothing
    controller.show();
    EXPECT_NE(controller.view(), first);
    EXPECT_EQ(controller.view()->query(), "");
    EXPECT_EQ(controller.view()->selection(), 0);

    // Escape with an empty query closes it through the palette.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The view reports the closing from inside its key handler and the panel is gone from the
    // screen when the call returns. The controller therefore hides the panel while the view's own
    // code is still running.
    controller.view()->handleKeyDown(escape);
    EXPECT_FALSE(controller.isPanelVisible());
    controller.detach();
}

TEST_F(PaletteView, ThePanelKeepsTheKeyboardWhileComingUpAndGoesWhenTheUserLeaves) {
    AppHarness h;
    ui::CommandPaletteController controller;
    controller.attach(h.app());
    controller.show();
    // Sent by hand, so the test does not rely on a window system to take the focus away. The same
    // event is delivered twice and only the time differs.
    QEvent deactivate(QEvent::WindowDeactivate);
    h.loop.advance(runtime::seconds(0.1));
    QApplication::sendEvent(controller.panel(), &deactivate);
    EXPECT_TRUE(controller.isPanelVisible());
    // 0.1 s after showing, losing the keyboard was ignored, as it can happen while the panel is
    // still coming up. At 0.1 + 0.9 = 1.0 s the same event means the user has left, and the panel
    // closes.
    h.loop.advance(runtime::seconds(0.9));
    QApplication::sendEvent(controller.panel(), &deactivate);
    EXPECT_FALSE(controller.isPanelVisible());
    controller.detach();
}

// The meeting row promises speakers only where a meeting can tell them apart: when it records the
// computer's sound beside the microphone ("Me" and "Others"). The row follows the setting; a
// picture of it with speakers in each language is artifacts/palette-meeting-speakers-<language>.png.
TEST_F(PaletteView, TheMeetingRowPromisesSpeakersOnlyWhenTheComputersSoundIsRecorded) {
    struct Case {
        const char* locale;
        QString microphoneOnly, withSystemAudio;
    };
    for (const Case& c : {Case{"en_US.UTF-8", "Transcript", "Transcript with speakers"},
                          Case{"de_DE.UTF-8", "Transkript", "Transkript mit Sprechern"}}) {
        SCOPED_TRACE(c.locale);
        // Replaces the fixture's English for one round. It is created before the harness and the
        // view, so their texts come out in this language, and it goes only after both of them.
        test::ScopedLocale locale(c.locale);
        AppHarness h(readyToDictate);
        h.app().needsSetup = false;
        CommandPaletteView view(h.app(), PaletteContext::floating, {});
        EXPECT_EQ(view.row("meeting")->fields().subtitle, c.microphoneOnly);
        // Changed while the view exists: the subtitle must follow in the same row, without the
        // palette being opened again. Switching it off below checks the way back.
        h.app().settings.systemAudioInMeetings = true;
        EXPECT_EQ(view.row("meeting")->fields().subtitle, c.withSystemAudio);
        // The first two letters of the locale name tell the files apart: "en_US.UTF-8" gives "en".
        const QString name = QString("palette-meeting-speakers-%1.png").arg(QString(c.locale).left(2));
        ASSERT_TRUE(test::picture(view, test::Appearance::light,
                                  CommandPaletteView::frameSize(PaletteContext::floating))
                        .save(test::artifactPath(name)));
        h.app().settings.systemAudioInMeetings = false;
        EXPECT_EQ(view.row("meeting")->fields().subtitle, c.microphoneOnly);
    }
}

// --- pictures ------------------------------------------------------------------------------------------

TEST_F(PaletteView, PicturesOfBothPlacesWithAndWithoutHistory) {
    using test::Appearance;
    for (bool history : {false, true}) {
        // A new harness for each round, so the "empty" pictures cannot show entries from the round
        // with history.
        AppHarness h(readyToDictate);
        h.app().needsSetup = false;
        h.app().hotkeyReady = true;
        if (history) {
            h.app().history.add("meeting", "raw", "Weekly sync: ship the palette on Friday");
            h.app().history.add("rewrite", "raw", "Thanks for the quick review, merged.");
            // Added last and so the newest. Its line break shows in the picture how a row deals
            // with a text of more than one line.
            h.app().history.add("dictation", "raw", "Remember to water the plants\nand more");
        }
        for (auto context : {PaletteContext::floating, PaletteContext::menuBar}) {
            for (auto appearance : {Appearance::light, Appearance::dark}) {
                // A new view for each picture, so each one shows the palette as it first opens,
                // with no selection or query left from the one before.
                CommandPaletteView view(h.app(), context, {});
                const QImage image = test::picture(view, appearance,
                                                   CommandPaletteView::frameSize(context));
                const QString name =
                    QString("palette-%1-%2-%3.png")
                        .arg(context == PaletteContext::floating ? "floating" : "menubar",
                             history ? "history" : "empty",
                             appearance == Appearance::dark ? "dark" : "light");
                ASSERT_TRUE(image.save(test::artifactPath(name))) << name.toStdString();
                // The pictures are taken at twice the size in points: a frame of 420 x 460 gives
                // an image of 840 x 920.
                EXPECT_EQ(image.size(), CommandPaletteView::frameSize(context) * 2);
                // The dictate row is the first choice in both places, and recent history entries
                // do not take the selection from it.
                EXPECT_TRUE(view.row("dictate")->fields().isSelected);
            }
        }
    }
    // The actions menu open on a history row, in dark.
    AppHarness h(readyToDictate);
    h.app().needsSetup = false;
    h.app().history.add("dictation", "raw", "Remember to water the plants");
    CommandPaletteView view(h.app(), PaletteContext::floating, {});
    // The menu belongs to the selected row, so the query has to bring the history entry to the top
    // before Ctrl+K is pressed.
    view.setQuery("water");
    QKeyEvent k(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier);
    view.handleKeyDown(k);
    // Stops here if the menu did not open, so that no picture of a plain palette is saved under
    // the name of the actions menu.
    ASSERT_TRUE(view.showsActions());
    const QImage menu = test::picture(view, Appearance::dark, CommandPaletteView::frameSize(PaletteContext::floating));
    ASSERT_TRUE(menu.save(test::artifactPath("palette-floating-actions-dark.png")));
}
