/*
 * Checks how dictated text gets into another application's text field, first as live text that is
 * rewritten while the user speaks, then as the final insertion. A session begins with
 * beginLiveInsertion, which records the target; live updates replace the recorded range, and
 * insertText ends with the final words. When the accessibility write is refused, insertText
 * focuses the field, tries again, and falls back on typed keys or a paste. The fake desktop
 * records these steps against a test clock, so the tests can check order and timing to the
 * hundredth of a second. The recurring rule is that text is delivered at most once and the user's
 * own edits are left alone.
 */
#include "dictation/TextInserter.hpp"

#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/FakeDesktop.hpp"
#include "runtime/Spawn.hpp"
#include "runtime/TestLoop.hpp"

namespace lark {
namespace platform {
// Stands in the namespace of TextRange because the test framework finds it by argument-dependent
// lookup; failures then show the offsets instead of raw bytes.
void PrintTo(const TextRange& r, std::ostream* os) { *os << "(" << r.location << ", " << r.length << ")"; }
}  // namespace platform
namespace {

using fake::FakeElement;
using platform::PasteboardContents;
using platform::TextRange;
using runtime::seconds;
using Op = FakeElement::Op;
using Event = fake::FakeAccessibility::Event;

constexpr int notesPid = 42;

// A test starts with one application whose empty text field has the focus. Time passes only when
// the loop is advanced or runs a task that waits, so delays cost no real time.
struct TextInserterTest : ::testing::Test {
    runtime::TestLoop loop;
    fake::FakeDesktop desk;
    TextInserter inserter{desk.accessibility, desk.pasteboard, desk.events, desk.workspace, loop, loop};
    std::shared_ptr<FakeElement> field;

    TextInserterTest() {
        // Recorded accessibility events carry the loop's time, which the timing tests compare.
        desk.accessibility.useClock(loop);
        field = desk.addApplicationWithField(notesPid, "Notes");
    }

    // Passes the inserter's own current target, as a caller does during dictation; with no target
    // it passes null, and the update must fail.
    bool live(const std::string& text) { return inserter.replaceLiveText(text, inserter.insertionTarget()); }
    bool insert(const std::string& text, bool fallback = true) {
        // Runs until the insertion is complete, with its waits. Tests that must look or interfere
        // between the steps use startInsert instead.
        return loop.run(inserter.insertText(text, fallback));
    }
    // Starts insertText and lets it run until it first waits.
    runtime::TaskHandle startInsert(const std::string& text, bool* result) {
        // The lambda captures nothing and takes what it needs as parameters. A coroutine keeps its
        // parameters in its frame, but captures would die with the lambda object at the end of
        // this statement. The inserter and result are held by reference and pointer, so both must
        // outlive the task.
        auto handle = runtime::spawn(loop, [](TextInserter& ins, std::string t, bool* out) -> runtime::Task<> {
            *out = co_await ins.insertText(std::move(t), true);
        }(inserter, text, result));
        // Lets the insertion go as far as its first wait, so a caller can change the desktop
        // before time moves.
        loop.runUntilIdle();
        return handle;
    }
};

// Accessibility ranges count UTF-16 units, not bytes or characters: a character beyond the basic
// plane takes two and a combining accent one. The last text adds up as 1 + 2 + 1 + 1 + 1 = 6.
TEST(Utf16Length, CountsCodeUnits) {
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"", 0}, {"abc", 3}, {"\u00e9", 1}, {"e\u0301", 2}, {"\U0001F600", 2},
        {"\U0001F44D\U0001F3FD", 4}, {"\u6f22\u5b57", 2}, {"a\U0001F600e\u0301b", 6}};
    for (const auto& [text, length] : cases) EXPECT_EQ(utf16Length(text), length) << text;
}

// --- live typing -----------------------------------------------------------------------------

TEST_F(TextInserterTest, FirstLiveUpdateTypesAtTheCursorAndLeavesItSelected) {
    inserter.beginLiveInsertion();
    ASSERT_EQ(inserter.insertionTarget(), field);
    EXPECT_TRUE(live("Hello"));
    EXPECT_EQ(field->textUtf8(), "Hello");
    // The text stays selected so that the next update can replace it by writing over the
    // selection.
    EXPECT_EQ(field->selection, (TextRange{0, 5}));
    EXPECT_EQ(inserter.liveRange(), (TextRange{0, 5}));
}

TEST_F(TextInserterTest, FirstLiveUpdateReplacesTheUsersSelection) {
    field->setText("one two three");
    field->select(4, 3);
    inserter.beginLiveInsertion();
    EXPECT_TRUE(live("2"));
    EXPECT_EQ(field->textUtf8(), "one 2 three");
    // The live range takes the place of the three selected characters but has the length of the
    // new text, one.
    EXPECT_EQ(inserter.liveRange(), (TextRange{4, 1}));
}

TEST_F(TextInserterTest, EveryUpdateReplacesExactlyThePreviousLiveTextCountedInUtf16) {
    // An emoji before the cursor: the live text starts at UTF-16 offset 6, not 5.
    const std::string before = "Hi \U0001F600 ", after = " -- sent from my desk";
    field->setText(before + after);
    field->select(6, 0);
    inserter.beginLiveInsertion();
    // The texts grow, shrink and become empty, so each step must use the length of the previous
    // text and not of the new one. The empty string leaves a range of length 0 at offset 6, from
    // which the last text starts again.
    for (const std::string text : {"Hello world", "Hi", "Hi there \U0001F44D\U0001F3FD, caf\u00e9 and cafe\u0301",
                                   "x", "", "back again"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(live(text));
        EXPECT_EQ(field->textUtf8(), before + text + after);
        EXPECT_EQ(inserter.liveRange(), (TextRange{6, utf16Length(text)}));
    }
}

TEST_F(TextInserterTest, AFieldThatReformatsFailsVerificationAndKeepsTheRecordedRange) {
    inserter.beginLiveInsertion();
    ASSERT_TRUE(live("ab"));
    // Makes the field turn what it is given into capitals, like a field with its own formatting.
    field->reformat = [](std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    EXPECT_FALSE(live("abc"));
    EXPECT_EQ(field->textUtf8(), "ABC");
    // The length is still 2, from "ab". The failed update must not record 3, since the field does
    // not hold the text that was sent.
    EXPECT_EQ(inserter.liveRange(), (TextRange{0, 2}));
    // The recorded range no longer holds what we typed: nothing more is written.
    EXPECT_FALSE(live("abcd"));
    EXPECT_EQ(field->textUtf8(), "ABC");
}

TEST_F(TextInserterTest, TheUsersOwnEditIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void(FakeElement&)> edit;
    };
    // Between them the edits change the live text itself, shift it by inserting in front of it, or
    // remove it. In each case the recorded range 0 to 11 no longer reads "Hello world".
    const std::vector<Case> cases{
        {"types inside the live text", [](FakeElement& f) { f.select(3, 0); f.type("X"); }},
        {"deletes part of it", [](FakeElement& f) { f.select(2, 3); f.type(""); }},
        {"clicks before it and types", [](FakeElement& f) { f.select(0, 0); f.type("Note: "); }},
        {"replaces everything", [](FakeElement& f) { f.setText("mine"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        field->setText("");
        inserter.beginLiveInsertion();
        ASSERT_TRUE(live("Hello world"));
        c.edit(*field);
        const auto edited = field->text;
        EXPECT_FALSE(live("Hello world again"));
        // The comparison is with the field as the user left it, so a write of any kind would show.
        EXPECT_EQ(field->text, edited);
        EXPECT_EQ(inserter.liveRange(), (TextRange{0, 11}));
        inserter.endLiveInsertion();  // nor does removing the live text touch it
        EXPECT_EQ(field->text, edited);
    }
}

TEST_F(TextInserterTest, AnAccessibilityErrorFailsTheUpdateAndKeepsTheRange) {
    // One operation fails at a time, covering both the check before the write and the reading back
    // after it. Whichever step breaks, the range must still describe "one".
    for (const auto op : {Op::textInRange, Op::setSelectedTextRange, Op::setSelectedText, Op::selectedText}) {
        field->setText("");
        // Cleared before the new session, or the failure from the previous round would spoil the
        // setup.
        field->failing.clear();
        inserter.beginLiveInsertion();
        ASSERT_TRUE(live("one"));
        field->failing = {op};
        EXPECT_FALSE(live("one two")) << static_cast<int>(op);
        EXPECT_EQ(inserter.liveRange(), (TextRange{0, 3})) << static_cast<int>(op);
    }
}

TEST_F(TextInserterTest, WithoutAFocusedFieldLiveTypingFailsAtOnce) {
    desk.accessibility.focused = nullptr;
    inserter.beginLiveInsertion();
    EXPECT_EQ(inserter.insertionTarget(), nullptr);
    EXPECT_FALSE(inserter.replaceLiveText("text", nullptr));

    // Without the cursor position the place of the live text would be unknown, and it could not be
    // replaced or removed later. So the update fails before writing anything.
    field->failing = {Op::selectedTextRange};  // the cursor cannot be read
    desk.accessibility.focused = field;
    inserter.beginLiveInsertion();
    EXPECT_FALSE(live("text"));
    EXPECT_EQ(field->textUtf8(), "");
}

TEST_F(TextInserterTest, EndLiveInsertionRemovesExactlyTheLiveText) {
    field->setText("abc def");
    field->select(4, 0);
    inserter.beginLiveInsertion();
    ASSERT_TRUE(live("Hello \U0001F600 "));
    // The live text is 9 units long, 5 + 1 + 2 + 1, with the emoji counting two. Counting
    // characters would leave one unit behind.
    inserter.endLiveInsertion();
    EXPECT_EQ(field->textUtf8(), "abc def");
    EXPECT_EQ(field->selection, (TextRange{4, 0}));
    EXPECT_EQ(inserter.insertionTarget(), nullptr);
    EXPECT_EQ(inserter.liveRange(), std::nullopt);
    EXPECT_FALSE(inserter.pastedViaClipboard());

    // Without live text the field is not touched.
    field->select(1, 2);
    // beginLiveInsertion records a target here, but no text follows, so ending the session has
    // nothing to remove.
    inserter.beginLiveInsertion();
    // Emptied here so that the last check sees just what ending the session does.
    desk.accessibility.events.clear();
    inserter.endLiveInsertion();
    EXPECT_EQ(field->textUtf8(), "abc def");
    EXPECT_EQ(field->selection, (TextRange{1, 2}));
    EXPECT_TRUE(desk.accessibility.events.empty());
}

TEST_F(TextInserterTest, RemovingTheLiveTextKeepsTheTargetForTheNextUpdate) {
    inserter.beginLiveInsertion();
    ASSERT_TRUE(live("one"));
    ASSERT_TRUE(live(""));
    // Clearing the range and the paste flag resets what was delivered while the target stays, so
    // the next update starts at the cursor as a first one would.
    inserter.clearLiveRange();
    inserter.clearPastedViaClipboard();
    EXPECT_EQ(inserter.insertionTarget(), field);
    EXPECT_TRUE(live("two"));
    EXPECT_EQ(field->textUtf8(), "two");
}

// --- finding the target ------------------------------------------------------------------------

TEST_F(TextInserterTest, EditableTargetWalksUpSixLevels) {
    // One element in the chain of parents. An empty role means that the element has none to
    // report.
    struct Level {
        std::optional<std::string> role;
        bool settable = false;
        std::set<Op> failing = {};
    };
    struct Case {
        const char* name;
        std::vector<Level> chain;  // the focused element first
        // Index into the chain, counted from the focused element; empty when no target may be
        // found.
        std::optional<std::size_t> expected;
    };
    const std::string group = "AXGroup", text = "AXStaticText";
    // An element qualifies by a text role or by a settable selection. A window or application
    // stops the walk even if it is settable itself, because text must not go to a whole window.
    // Six elements are examined, the focused one included.
    const std::vector<Case> cases{
        {"a text role itself", {{"AXTextField"}}, 0},
        {"settable without a text role", {{group, true}}, 0},
        {"the settable parent", {{std::nullopt}, {group, true}, {"AXWindow"}}, 1},
        {"the combo box above", {{text}, {"AXComboBox"}}, 1},
        {"a window comes first", {{text}, {"AXWindow"}, {"AXTextArea", true}}, std::nullopt},
        {"the application comes first", {{text}, {"AXApplication", true}}, std::nullopt},
        {"a settable window is still a window", {{"AXWindow", true}}, std::nullopt},
        {"the sixth level", {{group}, {group}, {group}, {group}, {group}, {"AXTextArea"}}, 5},
        {"the seventh is too far", {{group}, {group}, {group}, {group}, {group}, {group}, {"AXTextArea"}},
         std::nullopt},
        {"an unreadable parent ends the walk", {{group, false, {Op::parent}}, {"AXTextArea"}}, std::nullopt},
        {"a failed settable query counts as no", {{group, true, {Op::isSelectedTextSettable}}, {"AXSearchField"}}, 1},
        {"nothing qualifies", {{group}, {text}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<FakeElement>> elements(c.chain.size());
        std::shared_ptr<FakeElement> above;
        // Built from the outermost element inwards, as each needs its parent to exist already. The
        // decrement sits in the condition so that the unsigned index ends at 0 without wrapping.
        for (std::size_t i = c.chain.size(); i-- > 0;) {
            elements[i] = desk.accessibility.addElement("level" + std::to_string(i), c.chain[i].role, above);
            elements[i]->settable = c.chain[i].settable;
            elements[i]->failing = c.chain[i].failing;
            above = elements[i];
        }
        const auto target = inserter.editableTarget(elements.front());
        if (c.expected) {
            EXPECT_EQ(target, elements[*c.expected]);
        } else {
            EXPECT_EQ(target, nullptr);
        }
    }
}

TEST_F(TextInserterTest, IsTextTargetWantsASettableSelectionOrATextRole) {
    auto element = desk.accessibility.addElement("e", std::string("AXGroup"));
    EXPECT_FALSE(inserter.isTextTarget(element));
    // Either property is enough by itself. A group with a settable selection qualifies, and so
    // does a secure field without one.
    element->settable = true;
    EXPECT_TRUE(inserter.isTextTarget(element));
    element->settable = false;
    element->roleName = "AXSecureTextField";
    EXPECT_TRUE(inserter.isTextTarget(element));
    element->roleName.reset();
    EXPECT_FALSE(inserter.isTextTarget(element));
    EXPECT_FALSE(inserter.isTextTarget(nullptr));
}

TEST_F(TextInserterTest, APasswordFieldIsFlaggedForAsLongAsItIsTheTarget) {
    // The new field takes the focus on being added, so it becomes the target of the next session.
    auto secret = desk.accessibility.addField("Password", notesPid, platform::roles::secureTextField);
    inserter.beginLiveInsertion();
    EXPECT_TRUE(inserter.isSecureTarget());
    inserter.endLiveInsertion();
    EXPECT_FALSE(inserter.isSecureTarget());

    desk.accessibility.focused = field;
    inserter.beginLiveInsertion();
    EXPECT_FALSE(inserter.isSecureTarget());

    // found by the final insertion
    desk.accessibility.focused = nullptr;
    // Starts without a target, so the flag cannot come from here; insertText must set it when its
    // second look finds the password field.
    inserter.beginLiveInsertion();
    desk.accessibility.focused = secret;
    EXPECT_TRUE(insert("hunter2"));
    EXPECT_TRUE(inserter.isSecureTarget());
}

TEST_F(TextInserterTest, ManualAccessibilityIsAskedOfTheFrontmostOtherApplication) {
    inserter.beginLiveInsertion();
    // Some applications build their accessibility tree only when asked, so the request has to go
    // out as the session starts.
    EXPECT_THAT(desk.accessibility.manualAccessibility, ::testing::ElementsAre(std::pair{notesPid, true}));

    desk.accessibility.manualAccessibility.clear();
    desk.workspace.active = true;  // this application is in front
    inserter.beginLiveInsertion();
    desk.workspace.active = false;
    desk.workspace.frontmostPid = 0;  // nothing is
    // Called directly, so the case with no frontmost application is covered apart from starting a
    // session.
    inserter.enableManualAccessibility();
    EXPECT_TRUE(desk.accessibility.manualAccessibility.empty());
}

TEST_F(TextInserterTest, SelectedTextOfTheFocusedElement) {
    field->setText("alpha beta");
    field->select(6, 4);
    EXPECT_EQ(inserter.selectedTextOfFocusedElement(), "beta");
    // No text, no answer and no focused element each give an empty optional, so a caller can tell
    // "cannot be read" from a selection.
    field->hasText = false;
    EXPECT_EQ(inserter.selectedTextOfFocusedElement(), std::nullopt);
    field->hasText = true;
    desk.accessibility.answers = false;
    EXPECT_EQ(inserter.selectedTextOfFocusedElement(), std::nullopt);
    desk.accessibility.answers = true;
    desk.accessibility.focused = nullptr;
    EXPECT_EQ(inserter.selectedTextOfFocusedElement(), std::nullopt);
}

// --- final insertion -----------------------------------------------------------------------------

TEST_F(TextInserterTest, InsertTextReplacesTheLiveText) {
    field->setText("To do: ");
    inserter.beginLiveInsertion();
    ASSERT_TRUE(live("buy mil"));
    EXPECT_TRUE(insert("Buy milk."));
    EXPECT_EQ(field->textUtf8(), "To do: Buy milk.");
    // The direct write succeeded, so there must be no key events and no switching of applications.
    EXPECT_TRUE(desk.events.posted.empty());
    EXPECT_TRUE(desk.workspace.events.empty());
}

TEST_F(TextInserterTest, LiveTextThatCannotBeReplacedGivesFalseWithoutAnyFallback) {
    // Once live text is in the field, a paste or typed keys would add a second copy beside it.
    // That is why this failure ends the insertion at once.
    inserter.beginLiveInsertion();
    ASSERT_TRUE(live("Hello"));
    field->type("!");  // the user typed over the selected live text
    EXPECT_FALSE(insert("Hello world."));
    EXPECT_EQ(field->textUtf8(), "!");
    EXPECT_TRUE(desk.events.posted.empty());
    EXPECT_TRUE(desk.workspace.events.empty());
}

TEST_F(TextInserterTest, FallbacksNeedPermissionTextAndNoEarlierPaste) {
    field->failing = {Op::setSelectedText};
    inserter.beginLiveInsertion();
    // The first two calls lack permission and text in turn. The third has both and pastes; the
    // fourth is refused because a paste cannot be checked or taken back, and repeating it could
    // double the text.
    EXPECT_FALSE(insert("text", false));
    EXPECT_FALSE(insert("", true));
    EXPECT_TRUE(desk.events.posted.empty());
    EXPECT_TRUE(insert("text", true));  // pasted
    EXPECT_TRUE(inserter.pastedViaClipboard());
    EXPECT_FALSE(insert("text again", true));
    EXPECT_EQ(desk.events.posted.size(), 1u);
}

TEST_F(TextInserterTest, NoFieldEvenAfterTheRetryGivesFalse) {
    desk.accessibility.focused = nullptr;
    inserter.beginLiveInsertion();
    EXPECT_FALSE(insert("lost?"));
    // The one wait is the pause before the second look for a field; nothing is activated
    // afterwards because there is nothing to activate.
    EXPECT_EQ(loop.elapsed(), seconds(0.4));
    EXPECT_TRUE(desk.workspace.events.empty());
    EXPECT_EQ(inserter.insertionTarget(), nullptr);
}

TEST_F(TextInserterTest, AFieldFoundOnTheSecondLookIsActivatedFocusedAndWrittenInOrder) {
    desk.accessibility.focused = nullptr;
    desk.workspace.frontmostPid = 0;
    desk.workspace.active = true;  // this application is in front
    inserter.beginLiveInsertion();
    // The field gains the focus between the first look at 0 s and the second at 0.4 s.
    loop.schedule(loop.now() + seconds(0.3), [&] { desk.accessibility.focused = field; });

    bool result = false;
    auto handle = startInsert("Found you.", &result);
    loop.advance(seconds(0.39));
    EXPECT_TRUE(desk.workspace.events.empty());

    loop.advance(seconds(0.01));  // 0.4 s: the second look, then the activation
    EXPECT_THAT(desk.workspace.events, ::testing::ElementsAre("hide", "activateApplication 42"));
    EXPECT_EQ(inserter.insertionTarget(), field);
    // Activation has been requested but nothing written yet: the application gets 0.2 s to come to
    // the front first.
    EXPECT_TRUE(desk.accessibility.events.empty());

    loop.advance(seconds(0.19));
    EXPECT_TRUE(desk.accessibility.events.empty());
    loop.advance(seconds(0.01));  // 0.6 s: focus, then write
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(result);
    // Both happen at the same moment, but the focus must come first, or the field might not accept
    // the text.
    EXPECT_THAT(desk.accessibility.events,
                ::testing::ElementsAre(Event{seconds(0.6), "setFocused Notes"},
                                       Event{seconds(0.6), "setSelectedText Notes Found you."}));
    EXPECT_EQ(field->textUtf8(), "Found you.");
    EXPECT_TRUE(desk.events.posted.empty());
}

TEST_F(TextInserterTest, ATargetThatRefusesTheFirstWriteIsFocusedAndWrittenAgain) {
    // The field takes text only once it has the focus again; its application is already active.
    field->failing = {Op::setSelectedText};
    inserter.beginLiveInsertion();
    // The refusal ends at 0.1 s, after the first write at 0 s and before the second at 0.2 s, so
    // just the second can succeed.
    loop.schedule(loop.now() + seconds(0.1), [&] { field->failing.clear(); });
    EXPECT_TRUE(insert("hello"));
    EXPECT_EQ(field->textUtf8(), "hello");
    EXPECT_TRUE(desk.workspace.events.empty());
    EXPECT_THAT(desk.accessibility.events,
                ::testing::ElementsAre(Event{seconds(0.2), "setFocused Notes"},
                                       Event{seconds(0.2), "setSelectedText Notes hello"}));
    EXPECT_TRUE(desk.events.posted.empty());
}

// Cancelling cuts the waits short but not the delivery, so dictated words are not lost when the
// surrounding task is cancelled.
TEST_F(TextInserterTest, ACancelledWaitGoesOnAsIfItHadElapsed) {
    desk.accessibility.focused = nullptr;
    inserter.beginLiveInsertion();
    loop.schedule(loop.now() + seconds(0.05), [&] { desk.accessibility.focused = field; });
    bool result = false;
    auto handle = startInsert("anyway", &result);
    loop.advance(seconds(0.1));
    handle.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(result);
    EXPECT_EQ(field->textUtf8(), "anyway");
    // Nothing waited after the cancellation: the rest of the 0.4 s and the 0.2 s for the focus
    // were both skipped.
    EXPECT_EQ(loop.elapsed(), seconds(0.1));
}

TEST_F(TextInserterTest, ARefusedWriteIsPastedAndThePasteboardRestoredAfterAFifthOfASecond) {
    // The cases run from an empty pasteboard to one item in several formats. The picture has an
    // explicit length because its data contains a zero byte, which would otherwise end the string.
    const std::vector<PasteboardContents> earlierContents{
        {},
        {{"text/plain", "earlier"}},
        {{"text/plain", "earlier"}, {"text/html", "<b>earlier</b>"}, {"image/png", std::string("\x89PNG\0\x01", 6)}},
        {{"image/png", "just a picture"}},
    };
    for (const auto& earlier : earlierContents) {
        SCOPED_TRACE(earlier.size());
        field->setText("");
        field->failing = {Op::setSelectedText};
        desk.pasteboard.items = earlier;
        desk.events.posted.clear();
        inserter.beginLiveInsertion();

        bool result = false;
        auto handle = startInsert("Dictated \u2713", &result);
        // The first write fails at 0 s, and the second attempt and the paste come at 0.2 s.
        loop.advance(seconds(0.2));
        ASSERT_TRUE(handle.isDone());
        EXPECT_TRUE(result);
        EXPECT_TRUE(inserter.pastedViaClipboard());
        EXPECT_THAT(desk.events.posted, ::testing::ElementsAre("paste"));
        EXPECT_EQ(field->textUtf8(), "Dictated \u2713");
        EXPECT_EQ(desk.pasteboard.string(), "Dictated \u2713");

        // The target reads the pasteboard some time after the paste chord, so the dictated text
        // must still be there 0.19 s later. The restore is due at 0.2 s, and it has to bring back
        // each format, not just the text.
        loop.advance(seconds(0.19));
        EXPECT_EQ(desk.pasteboard.string(), "Dictated \u2713");
        loop.advance(seconds(0.01));
        EXPECT_EQ(desk.pasteboard.items, earlier);
    }
}

TEST_F(TextInserterTest, ThePasteboardIsNotRestoredOverSomeoneElsesWrite) {
    desk.pasteboard.setString("earlier");
    inserter.pasteViaClipboard("pasted");
    loop.advance(seconds(0.1));
    // A copy made by the user after the paste is newer than the saved contents. The restore must
    // notice the change and stand back.
    desk.pasteboard.setContents({{"text/uri-list", "file:///tmp/copied"}});
    loop.advance(seconds(0.2));
    EXPECT_EQ(desk.pasteboard.items, (PasteboardContents{{"text/uri-list", "file:///tmp/copied"}}));
}

TEST_F(TextInserterTest, AClipboardThatCouldNotBeReadIsNeverClearedByTheRestore) {
    desk.pasteboard.setString("the user's copy");
    // A failed read looks much like an empty pasteboard. Restoring that emptiness would wipe the
    // contents, so no restore may take place.
    desk.pasteboard.unreadable = true;  // its owner does not answer in time
    ASSERT_TRUE(inserter.pasteViaClipboard("pasted"));
    desk.pasteboard.unreadable = false;
    loop.advance(seconds(0.2));
    EXPECT_EQ(desk.pasteboard.string(), "pasted");  // not emptied in place of what it held
}

TEST_F(TextInserterTest, TwoPastesInARowPutTheOriginalBack) {
    desk.pasteboard.setString("original");
    inserter.pasteViaClipboard("one");
    loop.advance(seconds(0.1));
    // The pasteboard now holds "one", which is the inserter's own text. The second paste must keep
    // the saved "original" rather than save "one" in its place.
    inserter.pasteViaClipboard("two");
    loop.advance(seconds(0.15));  // the first restore is due, the second owns the pasteboard now
    EXPECT_EQ(desk.pasteboard.string(), "two");
    // The second paste was made at 0.1 s, so its restore falls at 0.3 s: 0.1 + 0.15 + 0.05.
    loop.advance(seconds(0.05));
    EXPECT_EQ(desk.pasteboard.string(), "original");
}

TEST_F(TextInserterTest, AFieldThatTookTheTextInItsOwnFormIsNotPastedInto) {
    field->reformat = [](const std::string& s) { return "(" + s + ")"; };
    inserter.beginLiveInsertion();
    // For the final text a changed form still counts as delivered; pasting as well would put the
    // number in twice.
    EXPECT_TRUE(insert("555 1234"));
    EXPECT_EQ(field->textUtf8(), "(555 1234)");
    EXPECT_TRUE(desk.events.posted.empty());
}

TEST_F(TextInserterTest, ALiveWriteTheFieldDoesNotShowBackIsNeverWrittenAgain) {
    // The field takes the text but reads back something else: the live text stays where it went,
    // once, and nothing more is written or typed there.
    field->reformat = [](const std::string& s) { return "(" + s + ")"; };
    // Typing is made available so that a fallback, if wrongly taken, would show up in the posted
    // events.
    desk.events.typesText = true;
    inserter.beginLiveInsertion();
    EXPECT_FALSE(live("Hello"));
    EXPECT_FALSE(live("Hello there"));
    EXPECT_EQ(field->textUtf8(), "(Hello)");
    EXPECT_FALSE(insert("Hello there, friend."));  // a different final text: offered for copying
    EXPECT_TRUE(insert("Hello"));                   // the one delivered already
    EXPECT_EQ(field->textUtf8(), "(Hello)");
    EXPECT_TRUE(desk.events.posted.empty());
    inserter.endLiveInsertion();
    field->reformat = nullptr;
    inserter.beginLiveInsertion();
    EXPECT_TRUE(live(" Next"));  // a new dictation starts afresh
}

TEST_F(TextInserterTest, ARefusedWriteIsTypedWhereTheDesktopTypes) {
    field->failing = {Op::setSelectedText};
    // Where typing works it is preferred to the paste chord, which spares the user's pasteboard.
    desk.events.typesText = true;
    desk.pasteboard.setString("earlier");
    inserter.beginLiveInsertion();
    bool result = false;
    auto handle = startInsert("Dictated \u2713", &result);
    loop.advance(seconds(0.2));
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(result);
    EXPECT_THAT(desk.events.posted, ::testing::ElementsAre("type Dictated \u2713"));
    EXPECT_EQ(desk.pasteboard.string(), "earlier");  // the pasteboard was never used
    // Typed keys are not read back, so the inserter cannot know what arrived and must count the
    // text as delivered.
    EXPECT_FALSE(insert("again"));                   // delivered blind: never a second time
}

TEST_F(TextInserterTest, TypingThatBreaksOffLeavesOnlyTheRestToDeliver) {
    // The desktop stopped taking keys after "Dictated": that much stands in the field, and the
    // rest (not the whole text again) is what is still to deliver; nothing is pasted over it.
    field->failing = {Op::setSelectedText};
    desk.events.typesText = true;
    // "Dictated" has eight characters, so typing ends right before the space.
    desk.events.typingBreaksOffAfter = 8;
    desk.pasteboard.setString("earlier");
    inserter.beginLiveInsertion();
    bool result = true;
    auto handle = startInsert("Dictated \u2713 text", &result);
    loop.advance(seconds(0.2));
    ASSERT_TRUE(handle.isDone());
    EXPECT_FALSE(result);
    EXPECT_THAT(desk.events.posted, ::testing::ElementsAre("type Dictated"));
    // The rest begins with the space, so that joined to "Dictated" it gives the full text again.
    EXPECT_EQ(inserter.untypedRest(), std::optional<std::string>(" \u2713 text"));
    EXPECT_EQ(desk.pasteboard.string(), "earlier");
    EXPECT_FALSE(insert("Dictated \u2713 text"));  // never typed a second time
    EXPECT_THAT(desk.events.posted, ::testing::ElementsAre("type Dictated"));

    // A text typed whole leaves nothing over.
    desk.events.typingBreaksOffAfter.reset();
    // A new session clears the record of what was delivered; without it the next text would be
    // refused like the repeat above.
    inserter.endLiveInsertion();
    inserter.beginLiveInsertion();
    EXPECT_TRUE(insert("Next"));
    EXPECT_FALSE(inserter.untypedRest().has_value());
}

TEST_F(TextInserterTest, WithoutTypingOrAPasteChordNothingCountsAsDelivered) {
    field->failing = {Op::setSelectedText};
    // The events are refused although the pasteboard could be filled, so the paste fails halfway
    // and has to be undone.
    desk.events.succeeds = false;
    desk.pasteboard.items = {{"text/plain", "earlier"}, {"text/html", "<b>earlier</b>"}};
    const auto earlier = desk.pasteboard.items;
    inserter.beginLiveInsertion();
    bool result = true;
    auto handle = startInsert("Dictated", &result);
    loop.advance(seconds(0.2));
    ASSERT_TRUE(handle.isDone());
    EXPECT_FALSE(result);                          // the copy offer follows
    // The clock stands at 0.2 s, the time of the attempt itself, so the contents did not wait for
    // the usual restore.
    EXPECT_EQ(desk.pasteboard.items, earlier);     // put back at once
    EXPECT_FALSE(inserter.pastedViaClipboard());
}

// After the final insertion the caret stands after the text and nothing is selected, so that
// the user's next key goes after the dictation instead of replacing it.
TEST_F(TextInserterTest, TheFinalTextIsLeftUnselectedWithTheCaretAfterIt) {
    // Describes a way for the text to arrive. All must leave the caret in the same relation to the
    // text, though each goes through a different branch.
    struct Case {
        const char* name;
        bool live;                    // live text was typed first
        std::set<Op> refusedUntilFocus;  // the first write fails; the field takes it once focused
        bool reformats;               // the field shows the text in its own form
        bool pasted;                  // the field never takes the accessibility write
    };
    const Case cases[] = {
        {"in place of the live text", true, {}, false, false},
        {"at the cursor", false, {}, false, false},
        {"after focusing the field", false, {Op::setSelectedText}, false, false},
        {"in the field's own form", false, {}, true, false},
        {"pasted", false, {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        field->reformat = nullptr;
        field->failing.clear();
        field->setText("Dear Ann, -- Bo");
        // Offset 10 lies just after "Dear Ann, ", with text on both sides, so a misplaced caret
        // would show in the result.
        field->select(10, 0);
        inserter.beginLiveInsertion();
        if (c.live) {
            ASSERT_TRUE(live("see yo"));
        }
        if (c.reformats) field->reformat = [](const std::string& s) { return "(" + s + ")"; };
        // Set after the live text is typed, since that needs a field that accepts writes.
        field->failing = c.pasted ? std::set<Op>{Op::setSelectedText} : c.refusedUntilFocus;
        if (!c.refusedUntilFocus.empty()) {
            loop.schedule(loop.now() + seconds(0.1), [&] { field->failing.clear(); });
        }
        bool result = false;
        auto handle = startInsert("See you. ", &result);
        loop.advance(seconds(0.2));
        ASSERT_TRUE(handle.isDone());
        EXPECT_TRUE(result);
        // Removed so that the field's formatting is not applied to the key as well.
        field->reformat = nullptr;
        // The key is the actual test: had the text been left selected, X would replace it instead
        // of following it.
        field->type("X");  // the user's next key
        EXPECT_EQ(field->textUtf8(), c.reformats ? "Dear Ann, (See you. )X-- Bo" : "Dear Ann, See you. X-- Bo");
        loop.advance(seconds(0.2));  // a paste's restore
    }
}

// Keys and the paste chord go to whatever has the keyboard: when the field could not be given
// the focus back (the user has moved on to a chat), nothing is typed or pasted anywhere.
TEST_F(TextInserterTest, NothingIsTypedOrPastedWhenTheTargetDidNotGetTheFocus) {
    // A second application that must receive nothing. Its field stays writable, so stray text
    // would be visible there.
    auto chat = desk.addApplicationWithField(43, "Chat");
    struct Case {
        const char* name;
        bool typesText;
        std::function<void()> focusFails;
    };
    // The focus fails in two ways: the request is refused, or it passes but no element can be
    // confirmed as focused. The second case shows that a request alone is no proof.
    const Case cases[] = {
        {"typing, the focus request refused", true, [&] { field->failing.insert(Op::setFocused); }},
        {"pasting, the focus request refused", false, [&] { field->failing.insert(Op::setFocused); }},
        {"pasting, nothing has the focus", false, [&] { desk.accessibility.answers = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round undoes what the previous one broke before it begins its session.
        desk.accessibility.focused = field;
        desk.accessibility.answers = true;
        desk.workspace.activationSucceeds = true;
        field->failing = {Op::setSelectedText};
        desk.events.typesText = c.typesText;
        desk.events.posted.clear();
        desk.pasteboard.setString("earlier");
        const auto changes = desk.pasteboard.changeCount();
        inserter.beginLiveInsertion();
        // Moved after the session began, so the target is still the notes field while the keyboard
        // belongs to the chat.
        desk.accessibility.focused = chat;  // the user moved on
        c.focusFails();

        bool result = true;
        auto handle = startInsert("Dictated.", &result);
        loop.advance(seconds(0.4));
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(result);  // the copy offer follows
        EXPECT_TRUE(desk.events.posted.empty());
        // An unchanged count proves that the pasteboard was not written at all, which comparing
        // its contents could not show after a quick restore.
        EXPECT_EQ(desk.pasteboard.changeCount(), changes);
        EXPECT_EQ(chat->textUtf8(), "");
        EXPECT_FALSE(inserter.pastedViaClipboard());
    }
}

// Clipboard managers keep what passes through the pasteboard: it is written only when a paste
// chord can follow, and never with a password.
TEST_F(TextInserterTest, ThePasteboardCarriesNoTextThatCannotBePastedAndNoPassword) {
    auto secret = desk.accessibility.addField("Password", notesPid, platform::roles::secureTextField);
    // Pastes and typesText say what the desktop can do; delivered and posted say what must follow
    // from it.
    struct Case {
        const char* name;
        std::shared_ptr<FakeElement> target;
        bool pastes;
        bool typesText;
        bool delivered;
        std::vector<std::string> posted;
    };
    // The second case is the telling one: a paste would work, but a password must not pass through
    // the pasteboard, so it goes undelivered. With typing available the same password can be
    // delivered.
    const Case cases[] = {
        {"a password, no paste chord", secret, false, false, false, {}},
        {"a password, a paste chord", secret, true, false, false, {}},
        {"a password, typed", secret, true, true, true, {"type hunter2"}},
        {"a text, no paste chord", field, false, false, false, {}},
        {"a text, a paste chord", field, true, false, true, {"paste"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desk.accessibility.focused = c.target;
        c.target->failing = {Op::setSelectedText};
        desk.events.pastes = c.pastes;
        desk.events.typesText = c.typesText;
        desk.events.posted.clear();
        desk.pasteboard.setString("earlier");
        const auto changes = desk.pasteboard.changeCount();
        inserter.beginLiveInsertion();

        // Starts as the opposite of the expected value, so an insertion that never reports back
        // fails the test.
        bool result = !c.delivered;
        auto handle = startInsert("hunter2", &result);
        loop.advance(seconds(0.2));
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(result, c.delivered);
        EXPECT_EQ(desk.events.posted, c.posted);
        // A successful paste does write to the pasteboard, so that case is left to the check of
        // the restored text below.
        if (c.posted != std::vector<std::string>{"paste"}) {
            EXPECT_EQ(desk.pasteboard.changeCount(), changes);
        }
        loop.advance(seconds(0.2));
        EXPECT_EQ(desk.pasteboard.string(), "earlier");
    }
}

TEST_F(TextInserterTest, AStaleInsertionWritesNothingAfterItsWait) {
    // An insertion pauses in two places, and the session can end or be replaced during either.
    // These are the four combinations.
    struct Case {
        const char* name;
        bool targetAtStart;  // false: the insertion waits in the retry, true: in the activation
        bool endInstead;     // the dictation's end rather than a new dictation
    };
    for (const auto& c : {Case{"retry, new dictation", false, false}, Case{"retry, end", false, true},
                          Case{"activation, new dictation", true, false}, Case{"activation, end", true, true}}) {
        SCOPED_TRACE(c.name);
        field->setText("mine");
        // Matters when the target is known at the start, since a successful first write would
        // finish before any pause. With no target the insertion is held by the 0.4 s retry.
        field->failing = {Op::setSelectedText};  // so that the first write fails and it goes on
        desk.accessibility.events.clear();
        desk.accessibility.focused = c.targetAtStart ? field : nullptr;
        inserter.beginLiveInsertion();

        bool result = true;
        auto handle = startInsert("old dictation", &result);
        loop.advance(seconds(0.1));
        desk.accessibility.focused = field;
        // From here on a write would succeed, so an untouched field shows that the old insertion
        // held back and was not merely refused.
        field->failing.clear();
        if (c.endInstead) {
            inserter.endLiveInsertion();
        } else {
            inserter.beginLiveInsertion();
        }
        // Reaches 0.6 s, past both the retry at 0.4 s and the activation pause of 0.2 s after it.
        loop.advance(seconds(0.5));
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(result);
        EXPECT_EQ(field->textUtf8(), "mine");
        EXPECT_TRUE(desk.accessibility.events.empty());
        EXPECT_TRUE(desk.events.posted.empty());
        // The old insertion must not disturb the session state either: a new dictation keeps its
        // target, and an ended one stays without.
        EXPECT_EQ(inserter.insertionTarget(), c.endInstead ? nullptr : field);
    }
}

}  // namespace
}  // namespace lark
