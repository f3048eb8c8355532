// Flows that use the engines at the same time, on the virtual clock: no flow's end unloads an
// engine another flow is using, and once every flow is done both engines are unloaded. The
// user's stop of the engines is the one unload that cuts the work in progress.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/AppHarness.hpp"
#include "tests/support/Speech.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::Duration;
using runtime::seconds;
using Case = CapturePhase::Case;

namespace {

using test::silence;
using test::tone;

// An application with both models, a text field to dictate into and an audio file to transcribe.
struct Overlap {
    explicit Overlap(bool polish = false)
        : h([polish](AppHarness& self) {
              AppHarness::installRequiredModels();
              AppHarness::writeSettings({{"setupCompleted", true}, {"polishEnabled", polish}});
              self.permissions.microphone = platform::MicrophoneAuthorization::authorized;
          }) {
        h.desktop.accessibility.useClock(h.loop);
        field = h.desktop.addApplicationWithField(42, "Notes");
        std::ofstream(file) << "sound";
        h.mediaDecoder.files[file] = {std::vector<float>(16000, 0.1f), {}};
    }
    ~Overlap() {
        if (app.meetingActive.get()) stopMeeting();
        settle(seconds(30));
    }

    // The next transcription, of any flow, says `text` after `delay`.
    void heard(const std::string& text, Duration delay = {}) {
        h.speechComponent.reply("en", {{text}}, delay);
    }
    // Every live pass from now on (and the final pass) hears `text` (each pass transcribes the
    // open audio again).
    void keepsHearing(const std::string& text) {
        for (int i = 0; i < 40; ++i) heard(text);
    }
    void speak(const std::vector<float>& samples) { h.microphone.feed(samples); }
    void settle(Duration d) {
        for (Duration t{}; t < d; t += seconds(0.1)) h.loop.advance(seconds(0.1));
        h.loop.runUntilIdle();
    }
    void enqueueFile() { app.files.enqueue({file}, app.engineLeases, SpeechChoice::automatic); }
    FileJobState fileState() { return app.files.jobs().get().at(0).state; }

    void startMeeting() {
        runtime::spawn(h.loop, app.startMeeting());
        h.loop.runUntilIdle();
        ASSERT_TRUE(app.meetingActive.get());
    }
    void stopMeeting() {
        stopping = runtime::spawn(h.loop, app.stopMeeting());
        h.loop.runUntilIdle();
    }
    void untilMeetingStopped() {
        for (int i = 0; i < 600 && !stopping.isDone(); ++i) h.loop.advance(seconds(0.1));
        ASSERT_TRUE(stopping.isDone());
    }
    // Records for `d` as a meeting does: a microphone block every 0.1 s.
    void record(Duration d) {
        for (Duration t{}; t < d; t += seconds(0.1)) {
            h.microphone.feed(std::vector<float>(1600, 0.25f));
            h.loop.advance(seconds(0.1));
        }
    }
    void untilIdle() {
        for (int i = 0; i < 1200 && !app.phase.get().is(Case::idle); ++i) h.loop.advance(seconds(0.1));
        h.loop.runUntilIdle();
    }

    bool speechLoaded() const { return h.speechComponent.livePipelines > 0; }
    bool polisherLoaded() const { return h.languageModels.liveContainers() > 0; }
    std::size_t speechLoads() const { return h.speechComponent.loads.size(); }
    std::string lastHistoryText() {
        const auto& entries = app.history.entries().get();
        return entries.empty() ? std::string() : entries.front().polished;
    }

    test::ScopedLocale english{"en_US.UTF-8"};
    AppHarness h;
    AppModel& app = h.app();
    std::shared_ptr<fake::FakeElement> field;
    std::filesystem::path file = h.home.root() / "Talk.mp3";
    runtime::TaskHandle stopping;
};

}  // namespace

// --- dictation x file job ----------------------------------------------------------------------

TEST(EngineOverlap, TheFileQueueRunningEmptyDuringTheFinalPassLeavesTheDictationWhole) {
    Overlap o;
    o.app.dictationKeyPressed();
    o.h.loop.runUntilIdle();
    o.heard("From the file.", seconds(3));  // the file job's transcription
    o.enqueueFile();
    o.h.loop.runUntilIdle();
    o.heard("hello world", seconds(1));  // the final pass, after the file's turn
    o.speak(tone(1.0));
    o.app.dictationKeyReleased(1.0);
    o.untilIdle();

    EXPECT_TRUE(o.fileState().is(FileJobState::Case::done));
    EXPECT_EQ(o.field->textUtf8(), "hello world");
    EXPECT_EQ(o.lastHistoryText(), "hello world");
    o.settle(seconds(1));
    EXPECT_FALSE(o.speechLoaded());
    EXPECT_FALSE(o.polisherLoaded());
}

TEST(EngineOverlap, ADictationEndingWhileAFileJobTranscribesLeavesTheJobItsModel) {
    struct Row {
        const char* what;
        std::function<void(Overlap&)> end;  // ends the running dictation
        const char* hint;                   // what the dictation shows afterwards, if anything
    };
    const Row rows[] = {
        {"finish with nothing heard",
         [](Overlap& o) {
             o.speak(silence(1.0));
             o.app.dictationKeyReleased(1.0);
         },
         "Nothing heard"},
        {"Escape while recording", [](Overlap& o) { o.app.escapePressed(); }, nullptr},
        {"Escape while working: the recovery",
         [](Overlap& o) {
             o.speak(tone(1.0));
             o.app.dictationKeyReleased(1.0);  // the final pass waits for the file's turn
             o.h.loop.runUntilIdle();
             ASSERT_TRUE(o.app.phase.get().is(Case::working));
             o.app.escapePressed();
         },
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Overlap o;
        o.heard("From the file.", seconds(5));
        o.enqueueFile();
        o.h.loop.runUntilIdle();
        o.app.dictationKeyPressed();
        o.settle(seconds(1));
        row.end(o);
        o.untilIdle();
        EXPECT_TRUE(o.app.phase.get().is(Case::idle));
        if (row.hint) {
            EXPECT_EQ(o.app.overlayHint.get(), row.hint);
        }
        EXPECT_TRUE(o.speechLoaded()) << "the file job still transcribes";

        o.settle(seconds(5));
        EXPECT_TRUE(o.fileState().is(FileJobState::Case::done)) << o.fileState().message();
        EXPECT_EQ(o.speechLoads(), 1u);
        EXPECT_FALSE(o.speechLoaded());
        EXPECT_FALSE(o.polisherLoaded());
    }
}

TEST(EngineOverlap, ADictationWhoseLoadTimesOutLeavesTheFileJobItsLoad) {
    Overlap o;
    o.h.speechComponent.loadDelay = seconds(130);
    o.heard("From the file.", seconds(1));
    o.enqueueFile();
    o.h.loop.runUntilIdle();
    o.app.dictationKeyPressed();
    o.settle(seconds(121));
    EXPECT_TRUE(o.app.phase.get().is(Case::idle));
    EXPECT_EQ(o.app.overlayHint.get(), "Speech recognition is taking too long.");
    EXPECT_TRUE(o.fileState().is(FileJobState::Case::working));

    o.settle(seconds(12));
    EXPECT_TRUE(o.fileState().is(FileJobState::Case::done)) << o.fileState().message();
    EXPECT_EQ(o.h.speechComponent.loadsCancelled, 0);
    EXPECT_FALSE(o.speechLoaded());
}

// --- dictation x meeting -----------------------------------------------------------------------

TEST(EngineOverlap, ADictationEndingDuringAMeetingLeavesTheMeetingItsModel) {
    Overlap o(/*polish=*/true);
    o.startMeeting();
    o.record(seconds(2));
    o.app.dictationKeyPressed();
    o.h.loop.runUntilIdle();
    o.heard("a note", seconds(0.5));
    o.speak(tone(1.0));
    o.app.dictationKeyReleased(1.0);
    o.untilIdle();
    EXPECT_EQ(o.field->textUtf8(), "a note");
    EXPECT_TRUE(o.speechLoaded()) << "the meeting still holds it";
    EXPECT_FALSE(o.polisherLoaded());

    o.heard("the meeting goes on", seconds(1));
    o.record(seconds(8));
    ASSERT_FALSE(o.app.meetingChunks.get().empty());
    EXPECT_EQ(o.app.meetingChunks.get().back().text, "the meeting goes on");
    EXPECT_EQ(o.speechLoads(), 1u);

    o.stopMeeting();
    o.untilMeetingStopped();
    EXPECT_FALSE(o.speechLoaded());
}

TEST(EngineOverlap, AMeetingStoppingWhileADictationDeliversUnloadsOnceBothAreDone) {
    Overlap o;
    o.startMeeting();
    o.h.desktop.accessibility.focused = nullptr;  // no field to type into live
    o.app.dictationKeyPressed();
    o.h.loop.runUntilIdle();
    o.heard("a note", seconds(1));  // the final pass
    o.speak(tone(0.5));             // too little for a meeting chunk
    o.app.dictationKeyReleased(1.0);
    o.h.desktop.accessibility.focused = o.field;
    // The final pass is over and the engines released; nothing was typed live, so the delivery
    // waits for the field's application to come to the front.
    o.h.loop.advance(seconds(1.05));
    ASSERT_TRUE(o.app.phase.get().is(Case::working));
    o.stopMeeting();
    o.untilMeetingStopped();
    o.untilIdle();
    EXPECT_EQ(o.field->textUtf8(), "a note");
    o.settle(seconds(1));
    EXPECT_FALSE(o.speechLoaded());
    EXPECT_FALSE(o.app.engineLeases.unloadPending(Engine::speech));
}

TEST(EngineOverlap, AMeetingEndingDuringADictationLeavesTheDictationItsModel) {
    Overlap o;
    o.startMeeting();
    o.app.dictationKeyPressed();
    o.h.loop.runUntilIdle();
    o.stopMeeting();
    o.untilMeetingStopped();
    EXPECT_TRUE(o.speechLoaded()) << "the dictation still holds it";

    o.keepsHearing("still live");
    o.speak(tone(1.0));
    o.settle(seconds(0.4));
    EXPECT_EQ(o.field->textUtf8(), "still live");
    o.app.dictationKeyReleased(1.0);
    o.untilIdle();
    EXPECT_EQ(o.field->textUtf8(), "still live");
    EXPECT_EQ(o.lastHistoryText(), "still live");
    EXPECT_FALSE(o.speechLoaded());
}

// --- meeting x spoken instruction ----------------------------------------------------------------

TEST(EngineOverlap, TheSpokenInstructionEndingLeavesTheMeetingsChunkInFlight) {
    Overlap o;
    o.h.speechComponent.concurrent = true;
    o.startMeeting();
    o.record(seconds(5));
    auto instruction = runtime::spawn(o.h.loop, o.app.dictateRewriteInstruction());
    o.heard("the chunk", seconds(3));  // the meeting's chunk at 8 s, done at 11 s
    o.heard("shorter", seconds(0.5));  // the instruction at 9 s, done at 9.5 s
    o.record(seconds(6.5));
    EXPECT_TRUE(instruction.isDone());
    EXPECT_EQ(o.app.rewriteInstruction.get(), "shorter");
    ASSERT_EQ(o.app.meetingChunks.get().size(), 1u);
    EXPECT_EQ(o.app.meetingChunks.get()[0].text, "the chunk");
    EXPECT_EQ(o.h.speechComponent.transcriptionsCancelled, 0);
    EXPECT_TRUE(o.speechLoaded());

    o.stopMeeting();
    o.untilMeetingStopped();
    EXPECT_FALSE(o.speechLoaded());
}

TEST(EngineOverlap, TheSpokenInstructionRunsUnderTheSegmentDeadline) {
    Overlap o;
    auto instruction = runtime::spawn(o.h.loop, o.app.dictateRewriteInstruction());
    o.heard("too slow", seconds(60));
    o.record(seconds(4));
    o.settle(seconds(45.5));
    EXPECT_TRUE(instruction.isDone());
    EXPECT_EQ(o.app.statusMessage.get(), "This is taking too long.");
    EXPECT_TRUE(o.app.rewriteInstruction.get().empty());
}

// --- setup download x dictation ------------------------------------------------------------------

TEST(EngineOverlap, TheSetupDownloadStepLeavesADictationStartedDuringItItsModel) {
    Overlap o;
    o.h.speechComponent.loadDelay = seconds(1);
    o.app.setupStep = 4;
    // The dictation starts while the step's download runs.
    auto during = o.app.downloads.trackedDownload.observe([&o](const runtime::TaskHandle& t) {
        if (t) o.app.dictationKeyPressed();
    });
    auto step = runtime::spawn(o.h.loop, o.app.runSetupStep());
    o.h.loop.runUntilIdle();
    ASSERT_TRUE(step.isDone());
    ASSERT_TRUE(o.app.phase.get().is(Case::recording));
    EXPECT_TRUE(o.app.settings.setupCompleted.get());

    o.settle(seconds(1.1));
    EXPECT_FALSE(o.app.isPreparingSpeech.get());
    o.keepsHearing("after setup");
    o.speak(tone(1.0));
    o.settle(seconds(0.4));
    EXPECT_EQ(o.field->textUtf8(), "after setup");
    o.app.dictationKeyReleased(1.0);
    o.untilIdle();
    EXPECT_EQ(o.field->textUtf8(), "after setup");
    EXPECT_FALSE(o.speechLoaded());
}

// --- the user's stop of the engines --------------------------------------------------------------

TEST(EngineOverlap, StopEnginesCutsTheLivePassButTheLiveLoopGoesOn) {
    Overlap o;
    o.app.dictationKeyPressed();
    o.h.loop.runUntilIdle();
    o.heard("lost", seconds(1));
    o.speak(tone(1.0));
    o.settle(seconds(0.5));  // a live pass is on the engine
    runtime::spawn(o.h.loop, o.app.stopEngines());
    o.h.loop.runUntilIdle();

    o.keepsHearing("typed again");
    o.settle(seconds(1));
    EXPECT_EQ(o.field->textUtf8(), "typed again");
    EXPECT_EQ(o.speechLoads(), 2u);
    o.app.dictationKeyReleased(2.0);
    o.untilIdle();
    EXPECT_EQ(o.field->textUtf8(), "typed again");
    EXPECT_FALSE(o.speechLoaded());
}

TEST(EngineOverlap, StopEnginesDuringTheLoadLoadsAgainAndEndsThePreparing) {
    Overlap o;
    o.h.speechComponent.loadDelay = seconds(2);
    o.app.dictationKeyPressed();
    o.settle(seconds(1));
    EXPECT_TRUE(o.app.isPreparingSpeech.get());
    runtime::spawn(o.h.loop, o.app.stopEngines());
    o.settle(seconds(2.5));
    EXPECT_FALSE(o.app.isPreparingSpeech.get());
    EXPECT_EQ(o.speechLoads(), 2u);

    o.keepsHearing("loaded again");
    o.speak(tone(1.0));
    o.settle(seconds(0.4));
    EXPECT_EQ(o.field->textUtf8(), "loaded again");
    o.app.escapePressed();
    o.settle(seconds(1));
    EXPECT_FALSE(o.speechLoaded());
}

TEST(EngineOverlap, StopEnginesFailsTheFileJobInFlight) {
    Overlap o;
    o.heard("From the file.", seconds(5));
    o.enqueueFile();
    o.settle(seconds(1));
    runtime::spawn(o.h.loop, o.app.stopEngines());
    o.settle(seconds(5));  // the component's work is not interrupted, only its result dropped
    EXPECT_EQ(o.fileState(), FileJobState::failed("The transcription was cancelled."));
    EXPECT_FALSE(o.app.files.isWorking().get());
    EXPECT_FALSE(o.speechLoaded());
}

TEST(EngineOverlap, StopEnginesDuringAMeetingChunkHandsItsAudioToTheNextPass) {
    Overlap o;
    o.startMeeting();
    o.heard("first try", seconds(3));
    o.record(seconds(9));  // the chunk went to the engine at 8 s
    runtime::spawn(o.h.loop, o.app.stopEngines());
    o.h.loop.runUntilIdle();
    o.record(seconds(3));
    EXPECT_TRUE(o.app.meetingChunks.get().empty());

    o.heard("second try");
    o.record(seconds(8));  // the next pass, 8 s after the cut one ended, takes the audio from 0 s on
    ASSERT_EQ(o.app.meetingChunks.get().size(), 1u);
    EXPECT_EQ(o.app.meetingChunks.get()[0].text, "second try");
    EXPECT_EQ(o.app.meetingChunks.get()[0].start, 0.0);
    o.stopMeeting();
    o.untilMeetingStopped();
    EXPECT_FALSE(o.speechLoaded());
}
