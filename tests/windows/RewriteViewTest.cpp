// The rewrite window over a model on the virtual clock, drawn off screen.

#include <gtest/gtest.h>

#include <algorithm>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/windows/WindowPictures.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/AppBadge.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/PaletteSearchField.hpp"
#include "windows/RewriteView.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::seconds;
using ui::RewriteView;

namespace {

// Drives a rewrite view by handing it key events and model changes, then reads back its rows,
// labels and buttons together with the harness's record of hiding, opened windows and model
// requests. Time passes only when a test advances the harness loop, so delays are checked exactly.
// Members are built before the constructor body, locale first and harness second, so both exist
// before qtApplication() is called; views are made later, in the test bodies, and are destroyed
// before the harness they refer to.
struct RewriteWindow : ::testing::Test {
    RewriteWindow() { test::qtApplication(); }
    // Calls handleKey() directly, so neither focus nor Qt's event delivery plays a part. The
    // result tells whether the view took the key; false leaves it to others.
    bool press(RewriteView& view, int k, Qt::KeyboardModifiers mods = Qt::NoModifier,
               const QString& text = {}) {
        QKeyEvent e(QEvent::KeyPress, k, mods, text);
        return view.handleKey(e);
    }
    // Gives the first selected row, or -1 when none is, which is the expected state while an
    // instruction is typed. A second selected row would go unnoticed.
    int highlighted(const RewriteView& view) {
        for (std::size_t i = 0; i < view.rows().size(); ++i) {
            if (view.rows()[i]->fields().isSelected) return static_cast<int>(i);
        }
        return -1;
    }
    test::ScopedLocale english{"en_US.UTF-8"};
    // With setup completed and the models present, an action runs instead of leading to the setup
    // window or models page. The German target shows up again in row 7's subtitle and in the
    // instructions sent to the model.
    AppHarness h{[](AppHarness&) {
        AppHarness::installRequiredModels();
        AppHarness::writeSettings({{"setupCompleted", true}, {"translateTarget", "german"}});
    }};
};

}  // namespace

// The highlight and the instruction compete for the primary button: it names the highlighted row
// until the instruction holds more than blanks, then the highlight goes and the button applies the
// instruction.
TEST_F(RewriteWindow, RowsHighlightAndTheInstructionTakesOverThePrimaryButton) {
    RewriteView view(h.app());
    view.show();
    EXPECT_EQ(view.preview()->text(), "Nothing selected");
    ASSERT_EQ(view.rows().size(), 8u);
    EXPECT_EQ(view.rows()[7]->fields().subtitle, QString("German"));
    EXPECT_FALSE(view.rows()[0]->fields().subtitle.has_value());
    // Key caps count from one, so the row at index 3 shows 4.
    EXPECT_EQ(view.rows()[3]->fields().keys, (QStringList{"⌘", "4"}));
    EXPECT_EQ(highlighted(view), 0);
    EXPECT_EQ(view.applyButton()->text(), "Improve writing");
    EXPECT_TRUE(press(view, Qt::Key_Up));
    EXPECT_EQ(highlighted(view), 0);
    // Nine steps down from row 0 pass the last of eight rows. The highlight stops at 7; wrapping
    // round would have left it at 1.
    for (int i = 0; i < 9; ++i) press(view, Qt::Key_Down);
    EXPECT_EQ(highlighted(view), 7);
    EXPECT_EQ(view.applyButton()->text(), "Translate");
    view.rows()[2]->onHover();
    EXPECT_EQ(highlighted(view), 2);

    h.app().rewriteInstruction = std::string("  ");  // blanks are no instruction
    EXPECT_EQ(highlighted(view), 2);
    h.app().rewriteInstruction = std::string("make it rhyme");
    EXPECT_EQ(view.instructionField()->text(), "make it rhyme");
    EXPECT_EQ(highlighted(view), -1);
    EXPECT_EQ(view.applyButton()->text(), "Apply Instruction");
    // Now the other direction, from field to model. Without clearing first, the inserted word
    // would join "make it rhyme" instead of replacing it.
    view.instructionField()->lineEdit()->clear();
    view.instructionField()->lineEdit()->insert("formal");
    EXPECT_EQ(h.app().rewriteInstruction.get(), "formal");

    struct Key {
        int key;
        Qt::KeyboardModifiers mods;
        bool handled;
    };
    // Digits beyond the eight rows, Return with a modifier and a plain letter must come back
    // unhandled. An instruction is set at this point, so a Return wrongly taken would apply it and
    // hide the window, which the visibility check afterwards would show.
    for (const auto& k : {Key{Qt::Key_9, Qt::ControlModifier, false}, Key{Qt::Key_0, Qt::ControlModifier, false},
                          Key{Qt::Key_Return, Qt::ShiftModifier, false}, Key{Qt::Key_Return, Qt::AltModifier, false},
                          Key{Qt::Key_Return, Qt::ControlModifier, false}, Key{Qt::Key_A, Qt::NoModifier, false}}) {
        EXPECT_EQ(press(view, k.key, k.mods), k.handled) << k.key;
    }
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(press(view, Qt::Key_Escape));
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(h.app().rewriteInstruction.get(), "formal");  // Escape keeps the instruction
}

TEST_F(RewriteWindow, AnActionRunsOnceTheAppIsHiddenAndSpeakingWaitsForIdle) {
    h.permissions.accessibilityTrusted = true;
    auto field = h.desktop.accessibility.addField("editor", 42);
    field->setText("one two");
    // Offset 4 and length 3 in "one two" mark "two". The selection has to exist before
    // openRewrite(), since the preview is expected to show it as soon as the view is built.
    field->select(4, 3);
    h.app().openRewrite();
    RewriteView view(h.app());
    view.show();
    EXPECT_EQ(view.preview()->text(), "two");

    h.app().phase = CapturePhase::working("Rewriting");
    EXPECT_EQ(view.badge()->text(), "Rewriting");
    EXPECT_FALSE(view.speakButton()->isEnabled());
    EXPECT_TRUE(press(view, Qt::Key_D, Qt::ControlModifier));  // swallowed, does nothing
    h.app().phase = CapturePhase::idle();
    EXPECT_EQ(view.badge()->text(), "Result replaces the selection");
    EXPECT_TRUE(view.speakButton()->isEnabled());

    // The workspace starts active so that the later isActive() check proves the action hid it. The
    // reply is queued before the key press, ready for the request that follows.
    h.workspace.activate();
    h.languageModels.replies.push_back({"2", false});
    EXPECT_TRUE(press(view, Qt::Key_2, Qt::ControlModifier, "2"));  // Ctrl+2: shorten
    EXPECT_FALSE(view.isVisible());
    h.loop.runUntilIdle();
    EXPECT_FALSE(h.workspace.isActive());
    // The request goes out 0.25 s after hiding: nothing has been sent at 0.24 s, and the next 0.01
    // s releases it.
    h.loop.advance(seconds(0.24));
    EXPECT_TRUE(h.languageModels.requests.empty());
    h.loop.advance(seconds(0.01));
    h.loop.runUntilIdle();
    ASSERT_EQ(h.languageModels.requests.size(), 1u);
    EXPECT_NE(h.languageModels.requests[0].instructions.find(
                  instruction(RewriteAction::shorten, SpeechChoice::german)),
              std::string::npos);
    // Only the marked part is replaced: "one two" with "two" selected and the reply "2" gives "one
    // 2".
    EXPECT_EQ(field->textUtf8(), "one 2");
}

// Without the language model, Enter (an action or a typed instruction) hides nothing: the rewrite
// window stays, and the setup window (before setup was completed) or the models page comes up.
TEST(RewriteWindowWithoutTheModel, HidesNothingAndShowsWhereToGetIt) {
    // The fixture installs the required models, so this test stands outside it and sets up Qt and
    // the locale itself.
    test::qtApplication();
    test::ScopedLocale english{"en_US.UTF-8"};
    for (const bool setupCompleted : {false, true}) {
        // An empty text makes Enter run the highlighted action, the other one applies the
        // instruction. With both setup states that gives four cases, each on a fresh harness.
        for (const char* typed : {"", "make it rhyme"}) {
            SCOPED_TRACE(std::string(setupCompleted ? "after setup, " : "before setup, ") + typed);
            AppHarness h{[&](AppHarness&) {
                AppHarness::installModel(ModelID::whisper);
                AppHarness::writeSettings({{"setupCompleted", setupCompleted}});
            }};
            h.handOverOpeners();
            h.workspace.activate();
            RewriteView view(h.app());
            view.show();
            h.app().rewriteInstruction = std::string(typed);
            // Drops what activation recorded, so the count of "hide" covers the key press alone.
            h.workspace.events.clear();
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            EXPECT_TRUE(view.handleKey(enter));
            // A full second is well past the 0.25 s wait before a request, so a run started by
            // mistake would have shown itself by now.
            h.loop.advance(seconds(1));
            EXPECT_TRUE(view.isVisible());
            EXPECT_TRUE(h.workspace.isActive());
            EXPECT_EQ(std::count(h.workspace.events.begin(), h.workspace.events.end(), "hide"), 0);
            EXPECT_TRUE(h.languageModels.requests.empty());
            if (setupCompleted) {
                EXPECT_EQ(h.opened, std::vector<std::string>{"settings"});
                EXPECT_EQ(h.app().settingsTabRequest.get(), "models");
                EXPECT_EQ(h.app().overlayHint.get(), "Qwen3 4B is not on this computer.");
            } else {
                EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
                EXPECT_EQ(h.app().setupStep.get(), 4);
            }
        }
    }
}

TEST_F(RewriteWindow, TheSelectedTextShowsWholeUpToFiveLinesAndIsCutWithAnEllipsisAfter) {
    RewriteView view(h.app());
    const QSize size(RewriteView::width, RewriteView::height);
    // Whole lines that fit the label's current height, by integer division. It is measured anew at
    // each call because the label grows with its text.
    const auto lines = [&] {
        return view.preview()->height() / QFontMetrics(view.preview()->font()).lineSpacing();
    };
    h.app().rewriteText = std::string("two\nlines");
    test::shownPicture(view, test::Appearance::light, size);
    EXPECT_EQ(view.preview()->text(), QString("two") + QChar::LineSeparator + "lines");
    EXPECT_EQ(lines(), 2);
    // Repeated twenty times, these 49 characters make 980, more than five lines can hold, so the
    // text must be cut.
    const QString sentence = "Thanks for the update, we can ship it on Friday. ";
    h.app().rewriteText = sentence.repeated(20).toStdString();
    test::shownPicture(view, test::Appearance::light, size);
    EXPECT_TRUE(view.preview()->text().startsWith(sentence));
    EXPECT_TRUE(view.preview()->text().endsWith("…"));
    EXPECT_EQ(lines(), RewriteView::previewLines);
    // the card holds all five lines: nothing of the preview is cut off by its card
    QWidget* card = view.preview()->parentWidget();
    EXPECT_EQ(view.preview()->width(), RewriteView::previewWidth);
    // The card is exactly the preview plus 12 pixels above and 12 below; a smaller card would clip
    // the last line.
    EXPECT_EQ(card->height(), view.preview()->height() + 2 * 12);
}

TEST_F(RewriteWindow, GermanTextsAndPictures) {
    const QSize size(ui::RewriteView::width, ui::RewriteView::height);
    h.app().rewriteText = std::string(
        "thanks for the update, I think we can ship it friday if the german texts are done by then, "
        "otherwise monday. Let me know what you think and whether the build from yesterday works "
        "for you. It was a long week, so no worries if it takes a little longer.");
    {
        // The English view lives in its own block and is gone before the locale changes. The
        // instruction is emptied at the end so that the German pictures start without one.
        RewriteView view(h.app());
        test::saveWindowPictures(view, "rewrite", size);
        h.app().rewriteInstruction = std::string("Make it friendlier");
        test::saveWindowPictures(view, "rewrite-instruction", size);
        h.app().rewriteInstruction = std::string();
    }
    test::ScopedLocale german{"de_DE.UTF-8"};
    RewriteView de(h.app());
    EXPECT_EQ(de.rows()[7]->fields().subtitle, QString("Deutsch"));
    EXPECT_EQ(de.badge()->text(), "Ergebnis ersetzt die Markierung");
    EXPECT_EQ(de.speakButton()->text(), "Anweisung sprechen");
    test::saveWindowPictures(de, "rewrite-de", size);
    h.app().rewriteText = std::string();
    test::saveWindowPictures(de, "rewrite-nothing-de", size);
}
