/*
 * Drives a dictation from the key press to the delivered text, with fakes for the microphone, the
 * speech engine, the language model and the desktop. Fed samples reach the engine in live passes
 * whose text is typed into the field; the release starts a final pass, after which the text is
 * cleaned, polished if that is on, inserted and normally kept in the history. A test queues a
 * reply with heard before the pass that should take it. Nothing moves by itself: the loop has to
 * be advanced, with settle for a live pass and untilIdle for the finish.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/AppHarness.hpp"
#include "tests/support/Speech.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::seconds;
using Case = CapturePhase::Case;

namespace {

constexpr int notesPid = 42;

using test::silence;
using test::tone;

struct DictationFlow : ::testing::Test {
    // Models, finished setup and microphone access are all in place here, so a key press starts
    // recording at once; a test that needs a refusal takes one of them away again.
    AppHarness h{[](AppHarness& self) {
        AppHarness::installRequiredModels();
        AppHarness::writeSettings({{"setupCompleted", true}});
        self.permissions.microphone = platform::MicrophoneAuthorization::authorized;
    }};
    AppModel& app = h.app();
    std::shared_ptr<fake::FakeElement> field;

    DictationFlow() {
        h.desktop.accessibility.useClock(h.loop);
        field = h.desktop.addApplicationWithField(notesPid, "Notes");
    }

    // Queues the answer to one transcription. A test therefore calls it once for each pass that
    // should hear something, often once for the live pass and once more for the final pass after
    // the release.
    void heard(const std::string& text, runtime::Duration delay = {}) {
        h.speechComponent.reply("en", {{text}}, delay);
    }
    void speak(const std::vector<float>& samples) { h.microphone.feed(samples); }
    void settle() { h.loop.advance(seconds(0.2)); }
    // Lets the finish run on the virtual clock until the phase is idle again.
    void untilIdle() {
        // Gives up after 1200 steps of 0.1 s, that is 120 s of virtual time, so a finish that
        // hangs cannot loop for ever. Returning from here is no proof of idle; a test that depends
        // on it has to check the phase itself.
        for (int i = 0; i < 1200 && !app.phase.get().is(Case::idle); ++i) h.loop.advance(seconds(0.1));
        h.loop.runUntilIdle();
    }
    std::size_t historySize() { return app.history.entries().get().size(); }
};

}  // namespace

// --- the gestures ----------------------------------------------------------------------------

TEST_F(DictationFlow, ReleaseBeforeTheTapLimitTurnsIntoHandsFreeAndAtItFinishes) {
    struct Row {
        double held;
        bool handsFree;
    };
    // 0.349 s is still a tap and switches to hands-free, while 0.35 s already counts as a hold and
    // finishes.
    for (const Row& row : {Row{0.349, true}, Row{0.35, false}, Row{1.0, false}}) {
        app.dictationKeyPressed();
        ASSERT_TRUE(app.phase.get().is(Case::recording));
        app.dictationKeyReleased(row.held);
        h.loop.runUntilIdle();  // a finish task runs
        EXPECT_EQ(app.phase.get().is(Case::handsFree), row.handsFree) << row.held;
        if (row.handsFree) {
            app.dictationKeyReleased(1.0);  // a release in hands-free does nothing
            h.loop.runUntilIdle();
            EXPECT_TRUE(app.phase.get().is(Case::handsFree));
            app.dictationKeyPressed();  // the second press finishes
        }
        untilIdle();
        EXPECT_TRUE(app.phase.get().is(Case::idle)) << row.held;
        EXPECT_EQ(app.overlayHint.get(), "Nothing heard");
    }
}

TEST_F(DictationFlow, GesturesDoNothingOnARecordingThatAnotherFlowStarted) {
    // The spoken rewrite instruction shows the same phases.
    for (const auto& phase : {CapturePhase::recording(), CapturePhase::handsFree()}) {
        // Sets the phase without a key press, so a recording is shown but no dictation stands
        // behind it. An unchanged epoch and an empty finishTask show that none of the gestures
        // took it over.
        app.phase = phase;
        const auto epoch = app.dictationEpoch.get();
        app.dictationKeyPressed();
        app.dictationKeyReleased(0.1);
        app.dictationKeyReleased(2.0);
        app.escapePressed();
        app.requestFinish();
        h.loop.runUntilIdle();
        EXPECT_EQ(app.phase.get(), phase);
        EXPECT_EQ(app.dictationEpoch.get(), epoch);
        EXPECT_FALSE(app.finishTask.get());
    }
    // A press while working does nothing either.
    app.phase = CapturePhase::working("Rewriting");
    app.dictationKeyPressed();
    EXPECT_TRUE(app.phase.get().is(Case::working));
}

TEST_F(DictationFlow, EscapeWhileIdleOnlyDismissesTheCopyOffer) {
    app.offerCopy("text");
    const auto epoch = app.dictationEpoch.get();
    app.escapePressed();
    EXPECT_FALSE(app.pendingCopyText.get());
    EXPECT_EQ(app.dictationEpoch.get(), epoch);
}

// --- the main road ---------------------------------------------------------------------------

TEST_F(DictationFlow, HeldDictationTypesLiveTextThenDeliversTheCleanPolishedText) {
    // The entry shows where the dictionary applies: the live text and the raw history keep "wold",
    // and the text sent for polishing has "world".
    app.dictionary.add("wold", "world");
    app.dictationKeyPressed();
    EXPECT_TRUE(app.phase.get().is(Case::recording));
    EXPECT_TRUE(h.overlay.showing);
    h.loop.runUntilIdle();
    EXPECT_FALSE(app.isPreparingSpeech.get());

    heard("um hello wold");
    speak(tone(1.0));
    settle();
    EXPECT_EQ(field->textUtf8(), "um hello wold");  // live text typed in place
    EXPECT_TRUE(app.livePreview.get().empty());

    // The next pass hears the open audio from its beginning again, so its reply repeats the whole
    // utterance and replaces the live text instead of being added to it.
    heard("um hello wold.");
    speak(silence(1.0));  // a quiet end: the segment is cut and committed
    settle();
    EXPECT_EQ(field->textUtf8(), "um hello wold.");
    EXPECT_EQ(app.dictationSession.get().settled, "um hello wold.");
    // 1 s of tone and 1 s of silence at 16,000 samples a second put the cursor at 32,000, the end
    // of everything fed so far.
    EXPECT_EQ(app.dictationCursor.get(), 32000);

    const auto calls = h.speechComponent.calls.size();
    h.loop.advance(seconds(1));  // silence after the cursor never reaches the engine
    EXPECT_EQ(h.speechComponent.calls.size(), calls);

    h.languageModels.replies.push_back({"Hello, world.", false});
    app.dictationKeyReleased(2.0);
    untilIdle();

    EXPECT_TRUE(app.phase.get().is(Case::idle));
    EXPECT_EQ(field->textUtf8(), "Hello, world.");  // the live text replaced by the final one
    ASSERT_EQ(h.languageModels.requests.size(), 1u);
    EXPECT_EQ(h.languageModels.requests[0].message, "hello world.");  // cleaned, dictionary applied
    ASSERT_EQ(historySize(), 1u);
    EXPECT_EQ(app.history.entries().get()[0].raw, "um hello wold.");
    EXPECT_EQ(app.history.entries().get()[0].polished, "Hello, world.");
    EXPECT_TRUE(app.dictationInserted.get());
    EXPECT_EQ(h.speechComponent.livePipelines, 0);  // both engines released
    EXPECT_EQ(h.languageModels.liveContainers(), 0u);
    h.loop.advance(AppModel::insertedDuration);
    EXPECT_FALSE(h.overlay.showing);
}

TEST_F(DictationFlow, EscapeWhileRecordingRemovesTheLiveTextAndKeepsNothing) {
    field->setText("Dear ");
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    heard("hello");
    speak(tone(1.0));
    settle();
    EXPECT_EQ(field->textUtf8(), "Dear hello");

    // This reply takes 5 s, so Escape at 0.3 s catches the pass in flight. The 10 s that follow go
    // past its end, which would bring out a late result typed into the field.
    heard("late", seconds(5));
    speak(tone(0.5));
    h.loop.advance(seconds(0.3));  // a pass is running
    app.escapePressed();
    h.loop.advance(seconds(10));
    EXPECT_TRUE(app.phase.get().is(Case::idle));
    EXPECT_EQ(field->textUtf8(), "Dear ");
    EXPECT_EQ(historySize(), 0u);
    EXPECT_FALSE(h.overlay.showing);
    EXPECT_TRUE(app.dictationSession.get() == DictationSession{});
}

TEST_F(DictationFlow, EscapeWhileWorkingInsertsWhatWasHeardUnpolished) {
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    heard("uh so this works");
    speak(tone(1.0));
    settle();
    // Holds the polishing for 30 s, so that Escape 1 s after the release lands in the middle of
    // it.
    h.languageModels.replyLatency = seconds(30);
    heard("uh so this works");  // the final pass
    app.dictationKeyReleased(1.0);
    h.loop.advance(seconds(1));
    EXPECT_TRUE(app.isSmoothing.get());
    app.escapePressed();
    untilIdle();
    EXPECT_TRUE(app.phase.get().is(Case::idle));
    EXPECT_EQ(field->textUtf8(), "so this works");
    ASSERT_EQ(historySize(), 1u);
    // Unpolished still means cleaned: the leading "uh" is gone, and the history's polished entry
    // holds this same cleaned text.
    EXPECT_EQ(app.history.entries().get()[0].polished, "so this works");
    EXPECT_FALSE(app.isSmoothing.get());
}

// --- failures --------------------------------------------------------------------------------

TEST_F(DictationFlow, WithoutMicrophonePermissionTheSetupOpensAtItsStep) {
    h.handOverOpeners();
    h.permissions.microphone = platform::MicrophoneAuthorization::denied;
    app.dictationKeyPressed();
    EXPECT_TRUE(app.phase.get().is(Case::idle));
    EXPECT_EQ(app.setupStep.get(), 1);
    // Setup is needed again although the settings were written with setupCompleted true, because
    // the permission is now missing.
    EXPECT_TRUE(app.needsSetup.get());
    EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
    EXPECT_EQ(app.dictationEpoch.get(), 0);
}

TEST_F(DictationFlow, ARecorderFailureLeavesIdleWithTheErrorAndEndsTheInsertionSession) {
    h.microphone.startError = "No microphone";
    app.dictationKeyPressed();
    EXPECT_TRUE(app.phase.get().is(Case::idle));
    EXPECT_EQ(app.statusMessage.get(), "No microphone");
    EXPECT_FALSE(h.overlay.showing);
    EXPECT_FALSE(app.inserter.insertionTarget());

    h.microphone.startError.reset();
    app.dictationKeyPressed();
    EXPECT_TRUE(app.phase.get().is(Case::recording));
    app.escapePressed();  // the dictation ends before the model goes
    h.loop.advance(seconds(1));
}

TEST_F(DictationFlow, ASpeechLoadFailureOrTimeoutDiscardsTheDictationWithItsHint) {
    struct Row {
        bool timeout;
        const char* hint;
    };
    for (const Row& row : {Row{false, "Speech recognition could not be loaded."},
                           Row{true, "Speech recognition is taking too long."}}) {
        if (row.timeout) {
            // Both rows share one application, so the error from the first row has to go before
            // the load can run into its time limit.
            h.speechComponent.loadError = nullptr;
            h.speechComponent.loadDelay = seconds(500);
        } else {
            h.speechComponent.loadError =
                std::make_exception_ptr(platform::SpeechComponentError("broken"));
        }
        app.dictationKeyPressed();
        if (row.timeout) {
            // The limit is 120 s: at 119.9 s the recording still runs, and the last 0.1 s discards
            // it, long before the load would end at 500 s.
            h.loop.advance(seconds(119.9));
            EXPECT_TRUE(app.phase.get().is(Case::recording));
            h.loop.advance(seconds(0.1));
        }
        h.loop.runUntilIdle();
        EXPECT_TRUE(app.phase.get().is(Case::idle));
        EXPECT_EQ(app.overlayHint.get(), row.hint);
        EXPECT_FALSE(app.isPreparingSpeech.get());
        EXPECT_FALSE(h.app().recorder.isRunning());
        h.loop.advance(std::chrono::milliseconds(AppModel::longHint));
        EXPECT_FALSE(app.overlayHint.get());
    }
}

TEST_F(DictationFlow, ANewDictationClearsAStaleHint) {
    app.phase = CapturePhase::working("Rewriting");
    // The phase goes back to idle before any of the 1500 ms pass, so the hint survives that step
    // and it is the key press that has to clear it.
    app.showHint("left over", 1500);
    app.phase = CapturePhase::idle();
    app.dictationKeyPressed();
    EXPECT_FALSE(app.overlayHint.get());
    app.escapePressed();
    h.loop.advance(seconds(1));
}

TEST_F(DictationFlow, PasswordFieldTextIsNeitherShownLiveNorKept) {
    auto secret = h.desktop.accessibility.addField("Password", notesPid,
                                                   platform::roles::secureTextField);
    secret->failing.insert(fake::FakeElement::Op::setSelectedText);  // live typing refused
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    heard("hunter two");
    speak(tone(1.0));
    settle();
    // With typing refused, the live preview is the other place where the words could appear; for a
    // password field it has to stay empty.
    EXPECT_TRUE(app.livePreview.get().empty());
    app.settings.polishEnabled = false;
    secret->failing.clear();
    heard("hunter two");
    app.dictationKeyReleased(1.0);
    untilIdle();
    EXPECT_EQ(historySize(), 0u);
}

TEST_F(DictationFlow, TypingThatBreaksOffOffersOnlyWhatItDidNotType) {
    // The field takes no accessibility write; the desktop types, but stops taking keys after
    // "Hello,": the copy offer holds the rest, not a second copy of what stands in the field.
    field->failing.insert(fake::FakeElement::Op::setSelectedText);
    h.desktop.events.typesText = true;
    // "Hello," is 6 characters, so the offer begins with the space that was not typed: " world.".
    h.desktop.events.typingBreaksOffAfter = 6;
    app.settings.polishEnabled = false;
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    heard("Hello, world.");
    speak(tone(1.0));
    settle();
    heard("Hello, world.");
    app.dictationKeyReleased(1.0);
    untilIdle();
    EXPECT_EQ(h.desktop.events.posted, std::vector<std::string>{"type Hello,"});
    EXPECT_EQ(app.pendingCopyText.get(), std::optional<std::string>(" world."));
    EXPECT_EQ(historySize(), 1u);  // the dictation itself is kept whole
}

// A password the field will not take is never put on the clipboard by the paste fallback, and
// its copy offer shows nothing of it; only the user's own Copy copies it.
TEST_F(DictationFlow, APasswordThatReachesNoFieldIsOfferedWithoutShowingIt) {
    auto secret = h.desktop.accessibility.addField("Password", notesPid,
                                                   platform::roles::secureTextField);
    secret->failing.insert(fake::FakeElement::Op::setSelectedText);
    h.desktop.pasteboard.setString("earlier");
    // The count catches a paste fallback that borrows the pasteboard and puts "earlier" back,
    // which comparing the contents would miss.
    const auto changes = h.desktop.pasteboard.changeCount();
    app.settings.polishEnabled = false;
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    heard("hunter two");
    speak(tone(1.0));
    settle();
    heard("hunter two");  // the final pass
    app.dictationKeyReleased(1.0);
    untilIdle();
    EXPECT_TRUE(h.desktop.events.posted.empty());
    EXPECT_EQ(h.desktop.pasteboard.changeCount(), changes);
    EXPECT_EQ(app.pendingCopyText.get(), std::optional<std::string>(AppModel::secretPlaceholder));
    EXPECT_EQ(historySize(), 0u);
    app.copyPendingText();
    const auto copied = h.desktop.pasteboard.string();
    ASSERT_TRUE(copied);
    // Leaves out the first letter, so the check holds whether or not the text was capitalised.
    EXPECT_NE(copied->find("unter two"), std::string::npos) << *copied;
}

// The field refuses the write and cannot be given the focus back: the user has moved on to a
// chat, which must not get the dictation. It is offered for copying instead.
TEST_F(DictationFlow, ADictationWhoseFieldLostTheFocusIsOfferedForCopying) {
    for (const bool types : {false, true}) {
        SCOPED_TRACE(types ? "typing desktop" : "pasting desktop");
        h.desktop.events.typesText = types;
        h.desktop.accessibility.focused = field;
        field->setText("");
        field->failing = {fake::FakeElement::Op::setSelectedText, fake::FakeElement::Op::setFocused};
        auto chat = h.desktop.addApplicationWithField(43 + types, "Chat");
        app.settings.polishEnabled = false;
        h.desktop.accessibility.focused = field;
        app.dictationKeyPressed();
        h.loop.runUntilIdle();
        heard("see you at noon");
        speak(tone(1.0));
        settle();
        heard("see you at noon");  // the final pass
        // The focus moves after the live pass and before the release, so the dictation belongs to
        // the field while the chat has the focus at delivery.
        h.desktop.accessibility.focused = chat;
        app.dictationKeyReleased(1.0);
        untilIdle();
        EXPECT_TRUE(h.desktop.events.posted.empty());
        EXPECT_EQ(chat->textUtf8(), "");
        ASSERT_TRUE(app.pendingCopyText.get());
        EXPECT_NE(app.pendingCopyText.get()->find("noon"), std::string::npos);
        // Ends the offer so that the second row cannot pass on the first row's text.
        app.dismissPendingCopy();
    }
}

TEST_F(DictationFlow, ALiveSegmentTimingOutChangesNothing) {
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    heard("slow", seconds(60));
    speak(tone(1.0));
    // 0.2 s for the live pass to start and 44.9 s of its 45 s limit: it is still the one call
    // made.
    h.loop.advance(seconds(0.2 + 44.9));
    EXPECT_EQ(h.speechComponent.calls.size(), 1u);
    h.loop.advance(seconds(0.2));  // the 45 s are up: the pass ends without text
    EXPECT_TRUE(app.dictationSession.get() == DictationSession{});
    EXPECT_EQ(field->textUtf8(), "");
    EXPECT_TRUE(app.statusMessage.get().empty());
    EXPECT_FALSE(app.speechTimedOut.get());
    // The cursor has not moved, so the audio of the cut pass is still open for a later one.
    EXPECT_EQ(app.dictationCursor.get(), 0);
    app.escapePressed();  // the dictation ends before the model goes
    h.loop.advance(seconds(1));
}

TEST_F(DictationFlow, AFinalPassTimingOutDeliversTheLiveTextOrSaysSo) {
    for (const bool withLiveText : {true, false}) {
        app.dictationKeyPressed();
        h.loop.runUntilIdle();
        if (withLiveText) heard("hello");
        speak(tone(1.0));
        // Without live text there is no settle, so no live pass runs before the release and the
        // final pass is the first to hear the audio.
        if (withLiveText) settle();
        // The reply is due only after 200 s. The phase is still working at 89.9 s, and what gets
        // delivered is the earlier live text, not "late".
        heard("late", seconds(200));  // the final pass
        app.dictationKeyReleased(1.0);
        h.loop.advance(seconds(89.9));
        EXPECT_TRUE(app.phase.get().is(Case::working));
        untilIdle();
        if (withLiveText) {
            EXPECT_EQ(field->textUtf8(), "hello");
            EXPECT_EQ(historySize(), 1u);
            EXPECT_TRUE(app.dictationInserted.get());
        } else {
            EXPECT_EQ(app.overlayHint.get(), "Speech recognition is taking too long.");
            // The history is shared by both rows: the 1 entry is from the first, and a timeout
            // with no text adds none.
            EXPECT_EQ(historySize(), 1u);  // nothing more
        }
    }
}

TEST_F(DictationFlow, APolishChunkFailingFallsBackWithItsHint) {
    h.languageModels.responder = [](const platform::ConversationRequest&) -> platform::Reply {
        throw std::runtime_error("no model");
    };
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    heard("hello there");
    speak(tone(1.0));
    app.dictationKeyReleased(1.0);
    untilIdle();
    EXPECT_EQ(field->textUtf8(), "hello there");
    EXPECT_EQ(app.overlayHint.get(),
              "Polishing was not possible. The original text was inserted.");
}

TEST_F(DictationFlow, ADictationDuringAMeetingKeepsTheSpeechModel) {
    app.meetingActive = true;
    const auto meeting = app.engineLeases.acquire(Engines::speechOnly());  // as a meeting holds it
    app.dictationKeyPressed();
    h.loop.runUntilIdle();
    heard("note");
    speak(tone(1.0));
    app.dictationKeyReleased(1.0);
    untilIdle();
    EXPECT_EQ(field->textUtf8(), "note");
    // One pipeline stays loaded because the meeting's lease is still held; the same count is 0
    // after a dictation on its own.
    EXPECT_EQ(h.speechComponent.livePipelines, 1);
}
