// Rewriting another application's selection, on the virtual clock with a fake desktop and fake
// engines.

#include <gtest/gtest.h>

#include "tests/support/AppHarness.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;
using lark::test::AppHarness;
using namespace std::chrono_literals;
using Case = CapturePhase::Case;

namespace {

// Starts with a trusted app and a focused field that holds "teh draft text". The selection begins
// at offset 4 and is 5 long, which is "draft", so a successful rewrite to "final" must give "teh
// final text" and leave the misspelt word alone.
struct RewriteFlow : ::testing::Test {
    RewriteFlow() {
        h.permissions.accessibilityTrusted = true;
        h.handOverOpeners();
        field = h.desktop.accessibility.addField("editor", 42);
        field->setText("teh draft text");
        field->select(4, 5);  // "draft"
    }

    static void prepare(AppHarness&) {
        AppHarness::installRequiredModels();
        AppHarness::writeSettings({{"setupCompleted", true}});
    }

    // Opens the window over the field's selection and runs the rewrite to its end.
    void rewrite(std::string reply, std::string instruction = "Fix it.") {
        // The reply has to be queued before the run asks for it. A failed ASSERT below leaves only
        // this helper, not the test that called it.
        h.languageModels.replies.push_back({std::move(reply), false});
        h.app().openRewrite();
        ASSERT_TRUE(h.app().showRewrite.get());
        h.loop.run(h.app().runRewrite(std::move(instruction)));
    }

    test::ScopedLocale english{"en_US.UTF-8"};
    AppHarness h{prepare};
    std::shared_ptr<fake::FakeElement> field;
};

}  // namespace

// Without accessibility the selection cannot be read, so the shortcut has to ask for the
// permission and leave the rewrite text empty.
TEST_F(RewriteFlow, WithoutTrustTheShortcutPromptsAndOpensNoWindow) {
    h.permissions.accessibilityTrusted = false;
    h.app().rewriteShortcutPressed();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.permissions.count("accessibility prompt"), 1);
    EXPECT_EQ(h.urlOpener.opened, std::vector<std::string>{"settings:accessibility"});
    EXPECT_TRUE(h.opened.empty());
    EXPECT_FALSE(h.app().showRewrite.get());
    EXPECT_TRUE(h.app().rewriteText.get().empty());
}

TEST_F(RewriteFlow, AnEmptySelectionHintsAndSpacesOpenTheWindowUntrimmed) {
    // A caret without a selection: offset 3, length 0.
    field->select(3, 0);
    h.app().rewriteShortcutPressed();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.app().overlayHint.get(), std::optional<std::string>("Select text first"));
    EXPECT_TRUE(h.opened.empty());
    // The hint lasts 1500 ms, checked one millisecond before its end and at its end.
    h.loop.advance(1499ms);
    EXPECT_TRUE(h.app().overlayHint.get());
    h.loop.advance(1ms);
    EXPECT_FALSE(h.app().overlayHint.get());

    field->setText("a   b");
    // Offset 1 and length 3 select just the three spaces. They count as a selection and must
    // arrive untrimmed, since the result replaces exactly that range.
    field->select(1, 3);
    // Left over from an earlier use; opening the window has to clear it.
    h.app().rewriteInstruction = std::string("an earlier instruction");
    h.app().rewriteShortcutPressed();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.app().rewriteText.get(), "   ");
    EXPECT_EQ(h.app().rewriteInstruction.get(), "");
    EXPECT_TRUE(h.app().showRewrite.get());
    EXPECT_EQ(h.opened, std::vector<std::string>{"rewrite"});
    EXPECT_TRUE(h.windows.findVisible("rewrite"));
}

TEST_F(RewriteFlow, ARunningDictationKeepsItsPhaseFromTheShortcutAndTheRewrite) {
    h.app().phase = CapturePhase::recording();
    h.app().rewriteShortcutPressed();
    h.loop.runUntilIdle();
    EXPECT_FALSE(h.app().showRewrite.get());
    EXPECT_TRUE(h.opened.empty());
    // The shortcut was refused, so the text is put in by hand. That way runRewrite has something
    // to work on and it is the phase that stops it.
    h.app().rewriteText = std::string("draft");
    h.loop.run(h.app().runRewrite("Fix it."));
    EXPECT_EQ(h.app().phase.get(), CapturePhase::recording());
    EXPECT_TRUE(h.languageModels.requests.empty());
    EXPECT_EQ(field->textUtf8(), "teh draft text");
}

// Checks the order of the steps by taking samples at two moments: when the result is written to
// the field and when the history changes. At the write the model is already unloaded, but nothing
// is recorded yet, the window is open and the phase is still working. When the history changes the
// window is still open, so it closes after that.
TEST_F(RewriteFlow, ASuccessUnloadsThenReplacesThenRecordsThenClosesAndGoesIdle) {
    // What stood when the result reached the field.
    std::optional<std::size_t> liveModels, entriesAtWrite;
    std::optional<bool> windowAtWrite;
    std::optional<CapturePhase> phaseAtWrite;
    // The fake field calls this with the text being written, which makes it a probe in the middle
    // of the run. It returns the text unchanged, so the write itself is not affected.
    field->reformat = [&](const std::string& text) {
        liveModels = h.languageModels.liveContainers();
        entriesAtWrite = h.app().history.entries().get().size();
        windowAtWrite = h.app().showRewrite.get();
        phaseAtWrite = h.app().phase.get();
        return text;
    };
    std::optional<bool> windowAtHistory;
    auto watch = h.app().history.entries().observe(
        [&](const auto&) { windowAtHistory = h.app().showRewrite.get(); });

    rewrite("final");

    EXPECT_EQ(field->textUtf8(), "teh final text");
    // These samples are optionals, so a probe that was never called fails the comparisons instead
    // of passing with a default value.
    EXPECT_EQ(liveModels, 0u);
    EXPECT_EQ(entriesAtWrite, 0u);
    EXPECT_EQ(windowAtWrite, true);
    EXPECT_EQ(phaseAtWrite, CapturePhase::working("Rewriting"));
    EXPECT_EQ(windowAtHistory, true);
    ASSERT_EQ(h.app().history.entries().get().size(), 1u);
    const auto& entry = h.app().history.entries().get().front();
    EXPECT_EQ(entry.source, "rewrite");
    EXPECT_EQ(entry.raw, "draft");
    EXPECT_EQ(entry.polished, "final");
    EXPECT_FALSE(h.app().showRewrite.get());
    EXPECT_EQ(h.app().phase.get(), CapturePhase::idle());
    ASSERT_EQ(h.languageModels.requests.size(), 1u);
    // The model gets the selection alone as its message; the instruction travels in the
    // instructions, set into a fixed sentence.
    EXPECT_EQ(h.languageModels.requests[0].message, "draft");
    EXPECT_EQ(h.languageModels.requests[0].instructions,
              "You revise selected text. Follow this instruction: Fix it. Return only the revised text.");
}

TEST_F(RewriteFlow, TheDeadlineLeavesTheSelectionHistoryWindowAndLoadedModelAlone) {
    // Longer than the deadline of 90 s, so the reply cannot arrive first: the rewrite still works
    // at 89 s and has given up at 90 s.
    h.languageModels.replyLatency = 100s;
    h.app().openRewrite();
    h.app().rewriteInstruction = std::string("shorter");
    auto handle = runtime::spawn(h.loop, h.app().runRewrite("Fix it."));
    h.loop.advance(89s);
    EXPECT_EQ(h.app().phase.get(), CapturePhase::working("Rewriting"));
    h.loop.advance(1s);
    h.loop.runUntilIdle();
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(h.app().statusMessage.get(), "This is taking too long.");
    EXPECT_EQ(h.app().phase.get(), CapturePhase::idle());
    EXPECT_EQ(field->textUtf8(), "teh draft text");
    EXPECT_TRUE(h.app().history.entries().get().empty());
    // Unlike after a success, the model stays loaded, and the window keeps its text and
    // instruction, so the user can try again at once.
    EXPECT_EQ(h.languageModels.liveContainers(), 1u);
    EXPECT_TRUE(h.app().showRewrite.get());
    EXPECT_EQ(h.app().rewriteText.get(), "draft");
    EXPECT_EQ(h.app().rewriteInstruction.get(), "shorter");
    EXPECT_TRUE(h.desktop.events.posted.empty());
}

TEST_F(RewriteFlow, AnAppliedInstructionIsTrimmedAndABlankOneDoesNothing) {
    h.app().openRewrite();
    // Nothing is left of this after trimming, so the model must not be asked and the phase stays
    // idle.
    h.app().rewriteInstruction = std::string(" \n\t  ");
    h.loop.run(h.app().applyRewriteInstruction());
    EXPECT_TRUE(h.languageModels.requests.empty());
    EXPECT_EQ(h.app().phase.get(), CapturePhase::idle());

    // Spaces, tabs and line breaks go at both ends, while the spaces between the words stay.
    h.app().rewriteInstruction = std::string("\n  Make it formal.\t\n ");
    h.languageModels.replies.push_back({"Formal", false});
    h.loop.run(h.app().applyRewriteInstruction());
    ASSERT_EQ(h.languageModels.requests.size(), 1u);
    EXPECT_EQ(h.languageModels.requests[0].instructions,
              "You revise selected text. Follow this instruction: Make it formal. Return only the "
              "revised text.");
    EXPECT_EQ(field->textUtf8(), "teh Formal text");
}

// The result belongs to the field and the selection that were there when the window opened. Each
// case changes one of them between opening and running. The text must then reach neither the old
// field nor the one now focused: it is offered for copying instead and leaves no history entry.
TEST_F(RewriteFlow, AFocusOrSelectionThatMovedGetsTheCopyOfferAndNoHistoryEntry) {
    struct Move {
        const char* name;
        std::function<void(RewriteFlow&)> apply;
    };
    const std::vector<Move> moves = {
        {"another field", [](RewriteFlow& t) {
             // Adding a field also gives it the focus, so "editor" loses it here although its own
             // selection has not changed.
             auto other = t.h.desktop.accessibility.addField("chat", 43);
             other->setText("someone else's words");
             other->select(0, 7);
         }},
        {"another selection", [](RewriteFlow& t) { t.field->select(0, 3); }},
        {"no focus", [](RewriteFlow& t) { t.h.desktop.accessibility.focused = nullptr; }},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.name);
        // The cases share one fixture, so the history is compared with its size at the start of
        // the pass, and text, selection and focus are put back first.
        const auto entries = h.app().history.entries().get().size();
        field->setText("teh draft text");
        field->select(4, 5);
        h.desktop.accessibility.focused = field;
        // Without this the offer "final" from the pass before would satisfy the check below even
        // if the present pass made none.
        h.app().pendingCopyText = std::nullopt;
        h.app().openRewrite();
        move.apply(*this);
        const auto& focused = h.desktop.accessibility.focused;
        // What the focused field holds before the run, or an empty string in the case without a
        // focus, where the later comparison is skipped.
        const auto before = focused ? focused->textUtf8() : std::string();
        h.languageModels.replies.push_back({"final", false});
        h.loop.run(h.app().runRewrite("Fix it."));
        EXPECT_EQ(field->textUtf8(), "teh draft text");
        if (h.desktop.accessibility.focused) {
            EXPECT_EQ(h.desktop.accessibility.focused->textUtf8(), before);
        }
        EXPECT_EQ(h.app().pendingCopyText.get(), std::optional<std::string>("final"));
        EXPECT_EQ(h.app().history.entries().get().size(), entries);  // not done where it was meant
        EXPECT_EQ(h.app().phase.get(), CapturePhase::idle());
        EXPECT_TRUE(h.desktop.events.posted.empty());
    }
}

// The field refuses the direct write, so the text goes through the pasteboard and a posted paste.
// The pasteboard holds "final" for a moment and gets the user's "earlier" back once 200 ms have
// passed; restoring it sooner could let a slow application paste the old content.
TEST_F(RewriteFlow, ARefusedWriteFallsBackToThePasteAndThePasteboardComesBack) {
    h.desktop.pasteboard.setString("earlier");
    field->failing.insert(fake::FakeElement::Op::setSelectedText);
    rewrite("final");
    EXPECT_EQ(field->textUtf8(), "teh final text");
    EXPECT_EQ(h.desktop.events.posted, std::vector<std::string>{"paste"});
    EXPECT_EQ(h.desktop.pasteboard.string(), std::optional<std::string>("final"));
    h.loop.advance(200ms);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.desktop.pasteboard.string(), std::optional<std::string>("earlier"));

    // The palette's and history's paste go to whatever has the focus, and "" does nothing.
    auto other = h.desktop.accessibility.addField("chat", 43);
    h.app().replaceSelection("");
    EXPECT_EQ(other->textUtf8(), "");
    h.app().replaceSelection("pasted");
    EXPECT_EQ(other->textUtf8(), "pasted");
}

// A field that refuses the write on a desktop that can neither type nor paste: the rewrite
// reached nothing, so it is offered for copying and not recorded as done.
TEST_F(RewriteFlow, ARewriteIntoARefusedFieldIsOfferedForCopyingAndNotRecorded) {
    h.desktop.pasteboard.setString("earlier");
    // The count is compared later instead of the content, because a content that was replaced and
    // restored would look unchanged.
    const auto changes = h.desktop.pasteboard.changeCount();
    // With no paste and no typing available, both ways around the refused write are closed.
    h.desktop.events.pastes = false;
    field->failing.insert(fake::FakeElement::Op::setSelectedText);
    rewrite("final");
    EXPECT_EQ(field->textUtf8(), "teh draft text");
    EXPECT_EQ(h.app().pendingCopyText.get(), std::optional<std::string>("final"));
    EXPECT_TRUE(h.app().history.entries().get().empty());
    EXPECT_EQ(h.desktop.pasteboard.changeCount(), changes);
    EXPECT_FALSE(h.app().showRewrite.get());
    EXPECT_EQ(h.app().phase.get(), CapturePhase::idle());
    // The return value tells the caller that the text reached nothing.
    EXPECT_FALSE(h.app().replaceSelection("elsewhere"));
}

TEST_F(RewriteFlow, ARefusedWriteIsTypedWhereTheDesktopTypesText) {
    h.desktop.pasteboard.setString("earlier");
    // Typing comes before pasting where the desktop offers it: a single "type" event is posted and
    // no paste.
    h.desktop.events.typesText = true;
    field->failing.insert(fake::FakeElement::Op::setSelectedText);
    rewrite("final");
    EXPECT_EQ(h.desktop.events.posted, std::vector<std::string>{"type final"});
    EXPECT_EQ(h.desktop.pasteboard.string(), std::optional<std::string>("earlier"));  // never used
}

TEST_F(RewriteFlow, TypingThatBreaksOffOffersOnlyTheRestForCopying) {
    h.desktop.pasteboard.setString("earlier");
    h.desktop.events.typesText = true;
    // Three characters get through, so "fin" of "final" stands in the field and "al" is what
    // remains. Offering or pasting the whole text would repeat the part already typed.
    h.desktop.events.typingBreaksOffAfter = 3;
    field->failing.insert(fake::FakeElement::Op::setSelectedText);
    rewrite("final");
    EXPECT_EQ(h.desktop.events.posted, std::vector<std::string>{"type fin"});
    EXPECT_EQ(h.app().pendingCopyText.get(), std::optional<std::string>("al"));
    EXPECT_EQ(h.desktop.pasteboard.string(), std::optional<std::string>("earlier"));  // nothing pasted over it
}

// The instruction is recorded for a fixed four seconds, even if the user stops talking earlier,
// and is transcribed after that. It runs beside a meeting that uses the same recorder, so it must
// end its own session without stopping the other one.
TEST_F(RewriteFlow, ASpokenInstructionRecordsFourSecondsInItsOwnSessionAndFillsTheField) {
    h.app().settings.language = SpeechChoice::german;
    h.speechComponent.reply("de", {{"Mach es kürzer.", 0.0f, 1.0f, 0.0f}});
    const auto meeting = h.app().recorder.start();  // a meeting records meanwhile
    // 1600 samples are a tenth of a second at 16000 samples per second. They reach the recorder
    // before the instruction's session begins.
    const std::vector<float> before(1600, 0.25f);
    h.microphone.feed(before);
    // The spoken text has to replace this, not be added to it.
    h.app().rewriteInstruction = std::string("old");

    auto handle = runtime::spawn(h.loop, h.app().dictateRewriteInstruction());
    h.loop.runUntilIdle();
    EXPECT_EQ(h.app().phase.get(), CapturePhase::recording());
    const std::vector<float> spoken(16000, 0.5f);
    h.microphone.feed(spoken);  // the user stops talking after a second
    // One millisecond short of the four seconds: still recording, and the speech engine has not
    // been called yet.
    h.loop.advance(3999ms);
    EXPECT_EQ(h.app().phase.get(), CapturePhase::recording());
    EXPECT_TRUE(h.speechComponent.calls.empty());
    h.loop.advance(1ms);
    h.loop.runUntilIdle();
    EXPECT_TRUE(handle.isDone());

    EXPECT_EQ(h.app().phase.get(), CapturePhase::idle());
    EXPECT_EQ(h.app().rewriteInstruction.get(), "Mach es kürzer.");
    ASSERT_EQ(h.speechComponent.calls.size(), 1u);
    // The language chosen in the settings is handed to the engine as its code, "de" for German.
    EXPECT_EQ(h.speechComponent.calls[0].settings.language, std::optional<std::string>("de"));
    EXPECT_EQ(h.speechComponent.calls[0].settings.temperatureFallbacks, 0);
    EXPECT_EQ(h.speechComponent.livePipelines, 0);  // unloaded after the success
    EXPECT_TRUE(h.languageModels.requests.empty());  // not applied
    // The meeting hears both feeds, 1600 + 16000 = 17600 samples, so the instruction's session
    // took nothing away from it.
    EXPECT_EQ(h.app().recorder.count(meeting), before.size() + spoken.size());
    EXPECT_TRUE(h.app().recorder.isRunning());
    h.app().recorder.stop(meeting);
}

// Two failures at different points: first the microphone does not start, then the recording
// succeeds but the model does not load. Both times the error's own text becomes the status
// message, the phase returns to idle and the old instruction stays.
TEST_F(RewriteFlow, ASpokenInstructionThatCannotRecordOrBeHeardKeepsTheField) {
    h.app().rewriteInstruction = std::string("old");
    h.microphone.startError = "No microphone";
    h.loop.run(h.app().dictateRewriteInstruction());
    EXPECT_EQ(h.app().statusMessage.get(), "No microphone");
    EXPECT_EQ(h.app().phase.get(), CapturePhase::idle());
    EXPECT_EQ(h.app().rewriteInstruction.get(), "old");

    // Cleared so that the second attempt gets past the microphone and reaches the model.
    h.microphone.startError.reset();
    h.speechComponent.loadError =
        std::make_exception_ptr(platform::SpeechComponentError("The model did not load"));
    auto handle = runtime::spawn(h.loop, h.app().dictateRewriteInstruction());
    // The full recording time has to pass first, since the load error shows only when the
    // transcription asks for the model.
    h.loop.advance(4s);
    h.loop.runUntilIdle();
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(h.app().statusMessage.get(), "The model did not load");
    EXPECT_EQ(h.app().phase.get(), CapturePhase::idle());
    EXPECT_EQ(h.app().rewriteInstruction.get(), "old");
}
