/*
 * Drives the application model's meetings from start to history entry on a virtual clock, with
 * fakes for audio capture, speech, speakers and language model. The Meeting fixture spawns start
 * and stop as tasks and feeds audio in step with the clock, so sample counts and chunk times
 * agree. Fake replies are used up in the order they were queued, so a test queues them before the
 * clock reaches the pass that needs them. A stop transcribes the remaining audio, labels the
 * speakers, asks for notes where enabled and then stores the transcript.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/SourceLevelDiarizer.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;
using lark::test::AppHarness;
using platform::DiarizationTimeline;
using platform::DiarizedSpeaker;
using platform::SpeakerSegment;
using runtime::Duration;
using runtime::seconds;

namespace {

using Settings = nlohmann::json;

constexpr std::size_t perTenth = 1600;  // 16 kHz samples in 0.1 s

// A meeting on the virtual clock: the microphone (and, when asked, the system's sound) delivers
// a block every 0.1 s while the clock moves on.
struct Meeting {
    // The callback writes the settings and installs the models during the harness's construction,
    // so they are in place for the model. It captures the constructor's parameters by reference
    // and so must not be kept for later.
    explicit Meeting(nlohmann::json settings = {}, bool withLanguageModel = false,
                     const char* locale = "en_US.UTF-8")
        : language(locale),
          h([&](AppHarness&) {
              settings["setupCompleted"] = true;
              AppHarness::writeSettings(settings);
              AppHarness::installModel(ModelID::whisper);
              if (withLanguageModel) AppHarness::installModel(ModelID::qwen);
          }) {}

    // The engines go with the model: what still runs on them ends first.
    ~Meeting() {
        // At most 1000 virtual seconds pass here, so a task that cannot finish ends the wait
        // instead of hanging the test run.
        for (int i = 0; i < 1000 && !(starting.isDone() && stopping.isDone()); ++i) {
            h.loop.advance(seconds(1));
        }
        // A test may end with its meeting still recording; it is then stopped here and the stop is
        // driven to its end.
        if (app().meetingActive.get()) {
            stop();
            finishStop();
        }
    }

    AppModel& app() { return h.app(); }

    void start() {
        // Runs the start as far as it gets without time passing. If a fake has a latency, the task
        // stays suspended until the test advances the clock, which makes the states in between
        // visible.
        starting = runtime::spawn(h.loop, app().startMeeting());
        h.loop.runUntilIdle();
    }
    void stop() {
        stopping = runtime::spawn(h.loop, app().stopMeeting());
        h.loop.runUntilIdle();
    }
    // Records for `d`: a microphone block of 0.1 s (and a system-audio block of 0.1 s at 48 kHz
    // when systemAudio is set), then 0.1 s passes.
    void record(Duration d, bool systemAudio = false) {
        // The block is fed before the clock moves, so a pass due at the end of this tenth finds
        // its audio complete. At 8 s that is 80 blocks of 1600, or 128000 samples.
        for (Duration t{}; t < d; t += seconds(0.1)) {
            h.microphone.feed(std::vector<float>(perTenth, 0.25f));
            // Three times as many samples as the microphone block, because 0.1 s at 48 kHz is 4800
            // samples.
            if (systemAudio) h.systemAudio.feed(std::vector<float>(3 * perTenth, 0.5f));
            h.loop.advance(seconds(0.1));
        }
    }
    // Records for `d` with the microphone at `micLevel` and, when the meeting captures it, the
    // computer's sound at `systemLevel`, in blocks of 0.1 s as record() does.
    void converse(Duration d, float micLevel, float systemLevel) {
        // The system sound is fed in every round, whether or not the meeting captures it. Without
        // that source no system levels reach the diarizer, as the microphone-only test checks.
        for (Duration t{}; t < d; t += seconds(0.1)) {
            h.systemAudio.feed(std::vector<float>(3 * perTenth, systemLevel));
            h.microphone.feed(std::vector<float>(perTenth, micLevel));
            h.loop.advance(seconds(0.1));
        }
    }
    // Lets the stop run to its end.
    void finishStop() {
        // The same bound as in the destructor. A failed ASSERT leaves only this helper and the
        // test body carries on, so the checks after it may fail as well.
        for (int i = 0; i < 1000 && !stopping.isDone(); ++i) h.loop.advance(seconds(1));
        ASSERT_TRUE(stopping.isDone());
    }
    // The next transcription says `text` after `delay`.
    void say(std::string text, Duration delay = seconds(2)) {
        // Replies queue up: several calls before recording answer the following passes in turn,
        // and the delay is virtual time.
        h.speechComponent.reply("en", {{std::move(text), -0.2f, 1.2f, 0.1f}}, delay);
    }
    // Goes into the same queue as say(), so the order of the calls decides which pass fails. The
    // reply has no segments, just the exception to raise after the delay.
    void failNextTranscription(const std::string& message, Duration delay = seconds(1)) {
        h.speechComponent.replies.push_back(
            {{}, delay, std::make_exception_ptr(platform::SpeechComponentError(message))});
    }

    std::vector<std::pair<double, double>> chunkTimes() {
        std::vector<std::pair<double, double>> times;
        for (const auto& c : app().meetingChunks.get()) times.emplace_back(c.start, c.end);
        return times;
    }
    // Takes the front of the list, so the history must hold at least one entry.
    const HistoryEntry& lastEntry() { return app().history.entries().get().front(); }

    // Members are built in this order: the locale is in force before the harness creates the
    // model, and it outlasts the harness at destruction.
    test::ScopedLocale language;
    AppHarness h;
    // Declared after the harness, so the handles are destroyed before the loop their tasks run on.
    runtime::TaskHandle starting, stopping;
};

// A speaker with a single segment. Its bounds count frames of 0.1 s, the last value in the
// segment, so 0 to 80 means 0 to 8 s.
DiarizedSpeaker speaker(std::optional<std::string> name, int index, std::int64_t fromTenth,
                        std::int64_t toTenth) {
    return DiarizedSpeaker{std::move(name), {SpeakerSegment{index, fromTenth, toTenth, 0.1f}}};
}

// --- starting ---------------------------------------------------------------------------------

TEST(MeetingStart, PreparesTheSpeakersThenListens) {
    Meeting m;
    // The latency holds the start at the preparation step, where the meeting must not count as
    // active and the microphone must not be open yet.
    m.h.speechToolkit.prepareLatency = seconds(3);
    m.start();
    EXPECT_EQ(m.app().meetingStatus.get(), "Preparing speakers");
    EXPECT_FALSE(m.app().meetingActive.get());
    EXPECT_EQ(m.h.microphone.captures.started(), 0u);

    m.h.loop.advance(seconds(3));
    EXPECT_EQ(m.app().meetingStatus.get(), "Listening");
    EXPECT_TRUE(m.app().meetingActive.get());
    EXPECT_TRUE(m.app().meetingStartedAt.get().has_value());
    EXPECT_TRUE(m.app().meetingTimer.get());
    EXPECT_EQ(m.h.microphone.captures.running(), 1u);
    EXPECT_EQ(m.h.speechToolkit.prepareRequests.at(0).folder,
              folders::models() / "Diarization");
    // Models cannot be managed while a meeting uses them; the wrap-up test below sees this turn
    // true again after the stop.
    EXPECT_FALSE(m.app().canManageModels());
}

TEST(MeetingStart, ASecondStartWhileStartingOrRecordingDoesNothing) {
    Meeting m;
    m.h.speechToolkit.prepareLatency = seconds(3);
    m.start();
    m.start();  // while the speakers are prepared
    m.h.loop.advance(seconds(3));
    // Kept for its identity. Finding the same timer after the third start shows that no second
    // chunk loop replaced the running one.
    const auto loop = m.app().meetingTimer.get();
    m.start();  // while recording
    m.h.loop.advance(seconds(1));

    EXPECT_EQ(m.h.speechToolkit.prepareRequests.size(), 1u);
    EXPECT_EQ(m.h.microphone.captures.started(), 1u);
    EXPECT_TRUE(m.app().meetingTimer.get() == loop);
    EXPECT_EQ(m.app().meetingStatus.get(), "Listening");
}

TEST(MeetingStart, EarlierChunksAndNotesGoWhenTheNextMeetingStarts) {
    Meeting m;
    // Chunks and notes are planted by hand to stand for an earlier meeting; the start has to clear
    // both and set the transcribed mark to 0.
    m.app().meetingChunks = {{Uuid::random(), 0, 8, "old", "Anna"}};
    m.app().meetingNotes = MeetingNotes{"old", {}, {}};
    m.start();
    EXPECT_TRUE(m.app().meetingChunks.get().empty());
    EXPECT_FALSE(m.app().meetingNotes.get());
    EXPECT_EQ(m.app().transcribedUntil.get(), 0);
}

TEST(MeetingStart, WithoutAUsableWhisperModelNothingStarts) {
    // Uses the bare harness because the Meeting fixture installs a Whisper model in every case.
    test::ScopedLocale english("en_US.UTF-8");
    AppHarness h([](AppHarness&) { AppHarness::writeSettings({{"setupCompleted", true}}); });
    runtime::spawn(h.loop, h.app().startMeeting());
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.speechToolkit.prepareRequests.empty());
    EXPECT_EQ(h.app().meetingStatus.get(), "");
    EXPECT_FALSE(h.app().meetingActive.get());
    // This refusal is shown as an overlay hint, while the meeting status stays empty.
    EXPECT_TRUE(h.app().overlayHint.get().has_value());
}

TEST(MeetingStart, AFailedPreparationShowsItsErrorAndStartsNothing) {
    Meeting m;
    m.h.speechToolkit.failNextPrepare("The speaker model could not be fetched.");
    m.start();
    EXPECT_EQ(m.app().meetingStatus.get(), "The speaker model could not be fetched.");
    EXPECT_FALSE(m.app().meetingActive.get());
    EXPECT_EQ(m.h.microphone.captures.started(), 0u);
    // The toolkit must report being offline even though the preparation failed.
    EXPECT_EQ(m.h.speechToolkit.offline(), true);

    // the next start tries again
    m.start();
    EXPECT_EQ(m.app().meetingStatus.get(), "Listening");
}

TEST(MeetingStart, AMicrophoneThatCannotStartShowsItsError) {
    Meeting m;
    // The microphone opens after the speakers are prepared, so this failure comes late in the
    // start. It must leave neither an active meeting nor a timer, or the second start below would
    // be ignored as a repeat.
    m.h.microphone.startError = "No microphone is connected.";
    m.start();
    EXPECT_EQ(m.app().meetingStatus.get(), "No microphone is connected.");
    EXPECT_FALSE(m.app().meetingActive.get());
    EXPECT_FALSE(m.app().meetingTimer.get());
    m.h.microphone.startError.reset();
    m.start();
    EXPECT_TRUE(m.app().meetingActive.get());
}

TEST(MeetingStart, SystemAudioAsksForThePermissionAndAFailedStartIsIgnored) {
    Meeting m(Settings{{"systemAudioInMeetings", true}});
    // System audio is optional. A microphone error ends the start, but this one does not even
    // reach the status, and the meeting records from the microphone alone.
    m.h.systemAudio.startError = "No sound output to capture.";
    m.start();
    EXPECT_EQ(m.h.permissions.count("screen request"), 1);
    EXPECT_EQ(m.app().meetingStatus.get(), "Listening");
    EXPECT_TRUE(m.app().meetingActive.get());
    EXPECT_EQ(m.h.microphone.captures.running(), 1u);
}

TEST(MeetingStart, WithoutTheSettingNoSystemAudioIsCaptured) {
    Meeting m;
    m.start();
    EXPECT_EQ(m.h.systemAudio.captures.started(), 0u);
    // Without the setting even the permission query is skipped, not just the request.
    EXPECT_EQ(m.h.permissions.count("screen?"), 0);
}

// --- the chunk loop ------------------------------------------------------------------------------

TEST(MeetingLoop, PassesFollowEightSecondsAfterEachTranscriptionEnds) {
    Meeting m;
    m.start();
    for (const char* text : {"one", "two", "three"}) m.say(text, seconds(2));
    // The eight seconds count from the end of a transcription, not from its start: a pass at 8 s
    // ends at 10 s, the next runs from 18 to 20 s, the third from 28 to 30 s. Each chunk ends
    // where its pass began.
    m.record(seconds(30));

    // passes at 8, 18 and 28 s, each transcribing what came since the previous one
    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{0, 8}, {8, 18}, {18, 28}}));
    std::vector<std::string> texts;
    for (const auto& c : m.app().meetingChunks.get()) {
        texts.push_back(c.text);
        EXPECT_FALSE(c.speaker.has_value());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_EQ(m.h.speechComponent.calls.size(), 3u);
    // a meeting chunk: automatic language, thresholds and one fallback
    const auto& settings = m.h.speechComponent.calls[0].settings;
    EXPECT_TRUE(settings.detectLanguage);
    EXPECT_EQ(settings.temperatureFallbacks, 1);
    EXPECT_EQ(settings.averageLogProbabilityThreshold, -1.0f);
    // The mark counts samples, not seconds. The last two seconds recorded are not covered yet,
    // since they came in during the third pass.
    EXPECT_EQ(m.app().transcribedUntil.get(), 28 * 16000);
}

TEST(MeetingLoop, TheChosenLanguageIsPassedOn) {
    Meeting m(Settings{{"language", "german"}});
    m.start();
    m.say("Hallo");
    // Long enough to begin the pass at 8 s but not to finish it; the settings of the call are all
    // this test needs.
    m.record(seconds(9));
    ASSERT_EQ(m.h.speechComponent.calls.size(), 1u);
    EXPECT_EQ(m.h.speechComponent.calls[0].settings.language, "de");
}

TEST(MeetingLoop, AChunkNeedsMoreThanOneSecondOfNewAudio) {
    Meeting m;
    m.start();
    // Exactly one second is still too little. The pass at 8 s transcribes nothing and leaves the
    // mark at 0, so this audio waits for the next pass.
    m.h.microphone.feed(std::vector<float>(16000, 0.1f));
    m.h.loop.advance(seconds(8));
    EXPECT_TRUE(m.h.speechComponent.calls.empty());
    EXPECT_EQ(m.app().transcribedUntil.get(), 0);

    m.say("just over a second", seconds(0));
    m.h.microphone.feed(std::vector<float>(1, 0.1f));
    m.h.loop.advance(seconds(8));
    ASSERT_EQ(m.h.speechComponent.calls.size(), 1u);
    // The end comes from the sample count and not from the clock: 16001 samples give 1.0000625 s
    // although 16 s have passed.
    EXPECT_EQ(m.chunkTimes(),
              (std::vector<std::pair<double, double>>{{0, 16001.0 / 16000.0}}));
}

TEST(MeetingLoop, AnEmptyTranscriptionLeavesAGap) {
    Meeting m;
    m.start();
    m.say("");
    m.say("later");
    m.record(seconds(20));
    // The first pass covers 0 to 8 s and finds no text. It adds no chunk, yet its audio counts as
    // done, so the next chunk starts at 8 instead of 0.
    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{8, 18}}));
}

TEST(MeetingLoop, AFailedChunkShowsItsErrorAndItsAudioIsSkipped) {
    Meeting m;
    m.start();
    // The failure comes one second into the pass, at 9 s, so the next pass begins at 17 s. It
    // starts from 8 because a failed pass still moves the mark past its audio.
    m.failNextTranscription("The speech model failed.");
    m.say("after");
    m.record(seconds(20));
    EXPECT_EQ(m.app().meetingStatus.get(), "The speech model failed.");  // stays after success
    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{8, 17}}));
}

TEST(MeetingLoop, AChunkPastItsDeadlineSaysSoAndRecordingGoesOn) {
    Meeting m;
    m.start();
    m.say("too slow", seconds(200));
    m.say("next");
    // The pass that begins at 8 s is given up after 90 s, at 98 s. The next begins eight seconds
    // later, at 106 s, and the last three seconds leave room for its two-second reply.
    m.record(seconds(8 + 90 + 8 + 3));
    EXPECT_EQ(m.app().meetingStatus.get(), "This is taking too long.");
    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{8, 106}}));
    EXPECT_TRUE(m.app().meetingActive.get());
}

TEST(MeetingLoop, AChunkCancelledByAnUnloadGivesItsSamplesBackSilently) {
    Meeting m;
    m.start();
    // This reply is used up by the pass that gets cancelled, so the second one answers the retry.
    // Unlike a failure or a timeout, a cancellation puts the mark back to where the pass began and
    // leaves the status alone.
    m.say("lost to the unload", seconds(5));
    m.say("all of it");
    m.record(seconds(10));  // the first pass runs since 8 s
    runtime::spawn(m.h.loop, m.app().speech.unload());  // another flow lets the model go
    // The first pass ends cancelled at 13 s; the next, at 21 s, covers its audio too.
    m.record(seconds(14));

    EXPECT_EQ(m.app().meetingStatus.get(), "Listening");
    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{0, 21}}));
    EXPECT_EQ(m.app().meetingChunks.get().at(0).text, "all of it");
}

TEST(MeetingLoop, SystemAudioIsMixedInSoChunkTimesFollowTheClock) {
    Meeting m(Settings{{"systemAudioInMeetings", true}});
    // Permission is already granted, so the start captures system audio without asking again.
    m.h.permissions.screenCapture = true;
    m.start();
    ASSERT_EQ(m.h.systemAudio.captures.running(), 1u);
    EXPECT_EQ(m.h.permissions.count("screen request"), 0);
    m.say("mixed");
    m.say("still mixed");
    // Both sources cover the same tenth of a second and must be added together, not joined end to
    // end. Joined, the first pass would find 16 s of audio at 8 s and the chunk times would run
    // ahead of the clock.
    m.record(seconds(20), /*systemAudio=*/true);
    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{0, 8}, {8, 18}}));

    m.stop();
    m.finishStop();
    EXPECT_EQ(m.h.systemAudio.captures.running(), 0u);
    EXPECT_EQ(m.h.microphone.captures.running(), 0u);
}

TEST(MeetingLoop, AnotherUserOfTheRecorderLeavesTheMeetingsSamplesInPlace) {
    Meeting m;
    m.start();
    m.say("whole");
    m.record(seconds(3));
    // Each user of the recorder gets a token of its own. Stopping this one returns just the two
    // seconds since it began, 32000 samples, and takes nothing from the meeting's audio.
    const auto other = m.app().recorder.start();  // a dictation, say
    m.record(seconds(2));
    EXPECT_EQ(m.app().recorder.stop(other).size(), 2 * 16000u);
    m.record(seconds(5));
    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{0, 8}}));
    // The capture stays open after the other user has stopped, because the meeting still needs it.
    EXPECT_EQ(m.h.microphone.captures.running(), 1u);
}

// --- stopping ------------------------------------------------------------------------------------

TEST(MeetingStop, AMeetingOfUnderASecondLeavesNoBlankEntryAndSaysNothingWasHeard) {
    // The language model is installed so that the missing notes request below is due to the empty
    // transcript and not to a missing model.
    Meeting m(Settings{}, /*withLanguageModel=*/true);
    m.start();
    // 0.9 s is 14400 samples, below the one second a transcription needs. The recording still goes
    // through the diarizer.
    m.record(seconds(0.9));
    m.stop();
    m.finishStop();

    EXPECT_TRUE(m.h.speechComponent.calls.empty());
    EXPECT_EQ(m.h.speechToolkit.processed,
              (std::vector<fake::FakeSpeechToolkit::Recording>{{14400, 16000}}));
    EXPECT_TRUE(m.h.languageModels.requests.empty());  // no notes for an empty transcript
    EXPECT_TRUE(m.app().history.entries().get().empty());
    EXPECT_EQ(m.app().meetingStatus.get(), "Nothing heard");
    EXPECT_FALSE(m.app().meetingActive.get());
    EXPECT_FALSE(m.app().meetingTimer.get());
}

TEST(MeetingStop, WrapsUpTheRestLabelsSpeakersAndKeepsTheTranscript) {
    Meeting m(Settings{{"polishEnabled", false}});
    m.start();
    m.say("Hello everyone.");
    m.say("Thanks.", seconds(3));
    // The segments meet at 8 s, where the first pass cuts the audio, so each chunk falls to one
    // speaker. The second has no name and is labelled by its index, giving "Speaker 1".
    m.h.speechToolkit.timeline = {{speaker("Anna", 0, 0, 80), speaker(std::nullopt, 1, 80, 130)}};
    // The pass at 8 s takes the first reply and ends at 10 s. The next would be due at 18 s, so
    // the stop itself transcribes 8 to 13 s with the second reply.
    m.record(seconds(13));
    m.stop();
    EXPECT_EQ(m.app().meetingStatus.get(), "Wrapping up");
    // The meeting stops being active at once, while the wrap-up is still running.
    EXPECT_FALSE(m.app().meetingActive.get());
    m.finishStop();

    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{0, 8}, {8, 13}}));
    EXPECT_EQ(m.app().meetingChunks.get().at(0).speaker, "Anna");
    EXPECT_EQ(m.app().meetingChunks.get().at(1).speaker, "Speaker 1");
    EXPECT_EQ(m.lastEntry().raw, "Anna: Hello everyone.\nSpeaker 1: Thanks.");
    EXPECT_EQ(m.lastEntry().polished, m.lastEntry().raw);  // polishing is off
    EXPECT_EQ(m.app().meetingStatus.get(), "Done");
    EXPECT_EQ(m.h.speechToolkit.processed.at(0).samples, 13 * 16000u);
    EXPECT_EQ(m.h.speechComponent.livePipelines, 0);  // the Whisper model went
    EXPECT_TRUE(m.app().canManageModels());
}

TEST(MeetingStop, AChunkInFlightLosesNothing) {
    Meeting m(Settings{{"polishEnabled", false}});
    m.start();
    m.say("cancelled by the stop", seconds(5));
    m.say("everything");
    // The stop comes two seconds into a five-second transcription. It cancels that pass, takes its
    // eight seconds back and transcribes 0 to 10 s in one go with the second reply.
    m.record(seconds(10));  // the first pass is transcribing since 8 s
    m.stop();
    m.finishStop();

    EXPECT_EQ(m.h.speechComponent.transcriptionsCancelled, 1);
    EXPECT_EQ(m.chunkTimes(), (std::vector<std::pair<double, double>>{{0, 10}}));
    EXPECT_EQ(m.lastEntry().raw, "everything");
    EXPECT_EQ(m.app().meetingStatus.get(), "Done");
}

TEST(MeetingStop, TheWhisperModelStaysWhileADictationStillUsesIt) {
    Meeting m(Settings{{"polishEnabled", false}});
    m.start();
    m.say("words");
    m.record(seconds(11));
    ASSERT_EQ(m.h.speechComponent.livePipelines, 1);
    // A dictation has begun meanwhile.
    m.app().phase = CapturePhase::recording();
    // The lease marks the speech engine as used by someone else. The meeting gives up its own use
    // at the stop, and the model stays until this lease is released too.
    auto dictation = m.app().engineLeases.acquire(Engines::speechOnly());
    m.stop();
    m.finishStop();
    EXPECT_EQ(m.h.speechComponent.livePipelines, 1);  // the dictation's release unloads it
    EXPECT_EQ(m.app().meetingStatus.get(), "Done");
    m.app().phase = CapturePhase::idle();
    m.h.loop.run(m.app().engineLeases.release(dictation, Engines::speechOnly()));
    EXPECT_EQ(m.h.speechComponent.livePipelines, 0);
}

TEST(MeetingStop, AStopWithoutAMeetingDoesNothing) {
    Meeting m;
    m.stop();
    m.finishStop();
    EXPECT_TRUE(m.app().history.entries().get().empty());
    // The status stays empty: "Nothing heard" belongs to a meeting that did run.
    EXPECT_EQ(m.app().meetingStatus.get(), "");
    EXPECT_TRUE(m.h.speechToolkit.processed.empty());
}

TEST(MeetingStop, ADiarisationFailureStillKeepsTheTranscript) {
    Meeting m(Settings{}, /*withLanguageModel=*/true);
    m.start();
    m.say("Unlabelled words.");
    // The pass at 8 s gets the queued words. The three seconds left for the stop have no reply
    // queued and add nothing to the transcript.
    m.record(seconds(11));
    m.h.speechToolkit.failNextProcess("The speakers could not be told apart.");
    m.stop();
    m.finishStop();

    EXPECT_EQ(m.app().meetingStatus.get(), "The speakers could not be told apart.");
    EXPECT_FALSE(m.app().meetingChunks.get().at(0).speaker.has_value());
    ASSERT_EQ(m.app().history.entries().get().size(), 1u);
    EXPECT_EQ(m.lastEntry().raw, "Unlabelled words.");
    EXPECT_EQ(m.lastEntry().polished, "Unlabelled words.");
    // A diarisation failure skips the notes although a language model is installed. The unlabelled
    // transcript is stored as both the raw and the polished text.
    EXPECT_TRUE(m.h.languageModels.requests.empty());
    EXPECT_FALSE(m.app().meetingNotes.get());
}

// --- speakers told apart by the two sources ------------------------------------------------------

// A call: the user speaks, then the people on the call answer (their voice reaching the
// microphone 12 dB down from the loudspeakers), then the user again. Each chunk is labelled by
// the side that spoke in it, and the notes and the history get the labelled transcript.
TEST(MeetingSpeakers, AMeetingWithSystemAudioIsLabelledByWhoSpoke) {
    Meeting m(Settings{{"systemAudioInMeetings", true}}, /*withLanguageModel=*/true);
    m.h.permissions.screenCapture = true;
    // The real diarizer replaces the prepared timeline, so the labels here follow from the levels
    // fed below.
    m.h.speechToolkit.diarizer = std::make_shared<SourceLevelDiarizer>();
    m.start();
    m.say("Hello, can you hear me?");
    m.say("Yes, loud and clear.");
    m.say("Great, let us begin.");
    m.h.languageModels.replies.push_back(
        {"{\"summary\": \"A sound check.\", \"decisions\": [], \"tasks\": []}", false});
    // The stretches of 8, 10 and 4 s match the passes at 8 and 18 s and the rest taken by the
    // stop, so each chunk holds one side of the call.
    m.converse(seconds(8), 0.1f, 0.0f);   // the user
    // The echo of 0.05 is a quarter of 0.2, which is about 12 dB less. The microphone is not
    // silent here, so the label must come from comparing the two sources.
    m.converse(seconds(10), 0.05f, 0.2f);  // the call, and its echo in the microphone
    m.converse(seconds(4), 0.1f, 0.0f);   // the user again
    m.stop();
    m.finishStop();

    EXPECT_EQ(m.chunkTimes(),
              (std::vector<std::pair<double, double>>{{0, 8}, {8, 18}, {18, 22}}));
    std::vector<std::optional<std::string>> speakers;
    for (const auto& c : m.app().meetingChunks.get()) speakers.push_back(c.speaker);
    EXPECT_EQ(speakers, (std::vector<std::optional<std::string>>{"Me", "Others", "Me"}));
    const std::string transcript =
        "Me: Hello, can you hear me?\nOthers: Yes, loud and clear.\nMe: Great, let us begin.";
    ASSERT_EQ(m.h.languageModels.requests.size(), 1u);
    // The request carries the labelled text, so the speakers must be assigned before the notes are
    // asked for.
    EXPECT_EQ(m.h.languageModels.requests[0].message, transcript);
    ASSERT_EQ(m.app().history.entries().get().size(), 1u);
    EXPECT_EQ(m.lastEntry().source, "meeting");
    EXPECT_EQ(m.lastEntry().raw, transcript);
    EXPECT_EQ(m.lastEntry().polished, "A sound check.");
    EXPECT_EQ(m.app().meetingStatus.get(), "Done");
}

TEST(MeetingSpeakers, AMeetingOfTheMicrophoneAloneHasNoSpeakers) {
    Meeting m(Settings{{"polishEnabled", false}});
    m.h.speechToolkit.diarizer = std::make_shared<SourceLevelDiarizer>();
    m.start();
    m.say("Notes to self.");
    m.say("And one more.");
    m.converse(seconds(8), 0.1f, 0.0f);
    // The microphone drops to a hundredth of its earlier level. Without a second source to compare
    // with, even such a change must not produce a speaker, and the transcript lines get no prefix.
    m.converse(seconds(4), 0.001f, 0.0f);
    m.stop();
    m.finishStop();

    ASSERT_EQ(m.app().meetingChunks.get().size(), 2u);
    for (const auto& c : m.app().meetingChunks.get()) EXPECT_EQ(c.speaker, std::nullopt);
    EXPECT_TRUE(m.h.speechToolkit.lastLevels.systemAudio.empty());
    EXPECT_EQ(m.lastEntry().raw, "Notes to self.\nAnd one more.");
    EXPECT_EQ(m.app().meetingStatus.get(), "Done");
}

// --- notes ---------------------------------------------------------------------------------------

TEST(MeetingNotes, ASummaryBecomesTheEntrysTextAndThePolisherGoes) {
    Meeting m(Settings{}, /*withLanguageModel=*/true);
    m.start();
    m.say("We ship on Friday.");
    m.h.speechToolkit.timeline = {{speaker("Anna", 0, 0, 90)}};
    m.record(seconds(11));
    // The reply wraps its JSON in a Markdown code fence, which has to be removed before the notes
    // can be parsed.
    m.h.languageModels.replies.push_back(
        {"```json\n{\"summary\": \"Shipping.\", \"decisions\": [\"Friday\"], "
         "\"tasks\": []}\n```",
         false});
    m.stop();
    m.finishStop();

    ASSERT_EQ(m.h.languageModels.requests.size(), 1u);
    EXPECT_EQ(m.h.languageModels.requests[0].message, "Anna: We ship on Friday.");
    EXPECT_EQ(m.h.languageModels.requests[0].instructions,
              systemInstruction(PolisherTask::summary()));
    EXPECT_EQ(m.app().meetingNotes.get(), (MeetingNotes{"Shipping.", {"Friday"}, {}}));
    EXPECT_EQ(m.lastEntry().raw, "Anna: We ship on Friday.");
    EXPECT_EQ(m.lastEntry().polished, "Shipping.");
    EXPECT_EQ(m.app().meetingStatus.get(), "Done");
    // Once the notes have succeeded, the language model is unloaded; the next test shows that it
    // stays after a failure.
    EXPECT_EQ(m.h.languageModels.liveContainers(), 0u);
}

TEST(MeetingNotes, FailedNotesKeepTheTranscriptAndThePolisher) {
    Meeting m(Settings{}, /*withLanguageModel=*/true);
    m.start();
    m.say("Budget talk.");
    m.record(seconds(11));
    // A responder that throws makes the request itself fail, as opposed to a reply that cannot be
    // parsed.
    m.h.languageModels.responder = [](const platform::ConversationRequest&) -> platform::Reply {
        throw std::runtime_error("The language model stopped.");
    };
    m.stop();
    m.finishStop();

    EXPECT_EQ(m.app().meetingStatus.get(), "The language model stopped.");
    EXPECT_FALSE(m.app().meetingNotes.get());
    ASSERT_EQ(m.app().history.entries().get().size(), 1u);
    EXPECT_EQ(m.lastEntry().raw, "Budget talk.");
    // Without a summary the transcript fills the polished text too, so the entry is not left
    // blank.
    EXPECT_EQ(m.lastEntry().polished, "Budget talk.");
    EXPECT_EQ(m.h.languageModels.liveContainers(), 1u);  // stays loaded
}

TEST(MeetingNotes, NotesPastTheirDeadlineKeepTheTranscript) {
    Meeting m(Settings{}, /*withLanguageModel=*/true);
    m.start();
    m.say("Long meeting.");
    m.record(seconds(11));
    // The reply would come after 120 s, past the limit. The stop is still waiting 89 s in, then
    // gives up with the timeout text and stores the transcript without a summary.
    m.h.languageModels.replyLatency = seconds(120);
    m.stop();
    m.h.loop.advance(seconds(89));
    EXPECT_EQ(m.app().meetingStatus.get(), "Wrapping up");
    m.finishStop();
    EXPECT_EQ(m.app().meetingStatus.get(), "This is taking too long.");
    EXPECT_EQ(m.lastEntry().polished, "Long meeting.");
}

TEST(MeetingNotes, AReplyThatIsNoObjectBecomesTheSummary) {
    Meeting m(Settings{}, /*withLanguageModel=*/true);
    m.start();
    m.say("Short.");
    m.record(seconds(11));
    // The text contains no JSON object, so it is taken whole as the summary, with the decisions
    // and tasks left empty.
    m.h.languageModels.replies.push_back({"It was short.", false});
    m.stop();
    m.finishStop();
    EXPECT_EQ(m.app().meetingNotes.get(), (MeetingNotes{"It was short.", {}, {}}));
    EXPECT_EQ(m.lastEntry().polished, "It was short.");
}

TEST(MeetingStatus, GermanTexts) {
    Meeting m(Settings{{"polishEnabled", false}}, false, "de_DE.UTF-8");
    // The latency helps keep the stop from ending in its first run of the loop, so the text shown
    // during the wrap-up can be read.
    m.h.speechToolkit.processLatency = seconds(1);
    m.start();
    EXPECT_EQ(m.app().meetingStatus.get(), "Hört zu");
    m.say("Hallo.");
    // Two seconds end well before the first pass is due, so the only transcription is the one made
    // by the stop.
    m.record(seconds(2));
    m.stop();
    EXPECT_EQ(m.app().meetingStatus.get(), "Wird zusammengefasst");
    m.finishStop();
    EXPECT_EQ(m.app().meetingStatus.get(), "Fertig");

    // A second meeting with its own harness, built while the first still exists. It is destroyed
    // first, so the two locale overrides unwind in reverse order. It records no audio at all,
    // which leads to the text for nothing heard.
    Meeting silent(Settings{{"polishEnabled", false}}, false, "de_DE.UTF-8");
    silent.start();
    silent.stop();
    silent.finishStop();
    EXPECT_EQ(silent.app().meetingStatus.get(), "Nichts verstanden");
}

}  // namespace
