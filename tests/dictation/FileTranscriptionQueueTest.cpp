/*
 * Runs the file transcription queue from a drop of paths to the text files beside the sources,
 * with fake models and a virtual clock. A drop becomes a list of jobs, which are decoded,
 * transcribed and saved one after another; at the end the run unloads the model and only then
 * reports itself idle. The harness prepares sources and scripted replies first, enqueues, and then
 * moves the clock until the queue is done. Tests judge the result by the job states, the calls the
 * speech fake recorded and the folder's contents. Several also change the surroundings in the
 * middle of a run, by unloading the model, deleting a folder, dropping more files or destroying
 * the queue.
 */
#include "dictation/FileTranscriptionQueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/FakeLanguageModelRuntime.hpp"
#include "platform/fake/FakeMediaDecoder.hpp"
#include "platform/fake/FakeSpeechComponent.hpp"
#include "platform/fake/FakeTokenizer.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using State = FileJobState;

namespace {

// The queue over a fake decoder and the fake speech component, on the virtual clock. Source files
// exist on disk (the queue looks for them there); their sound comes from the decoder's table.
struct Harness {
    test::TempHome home;
    // Points the runtime folder into the temporary home, so the tests do not touch the user's own.
    // The constructor creates the directory.
    lark::testing::ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", (home.root() / "run").string()};
    fs::path folder = home.root() / "Files";
    runtime::TestLoop loop;
    fake::FakeSpeechComponent component{loop};
    fake::FakeMediaDecoder decoder;
    int wavs = 0;
    SpeechRouter router{loop.pool(), component,
                        [this](const platform::DeviceRecommendation& r) {
                            const auto base = home.root() / "Models" / "Whisper";
                            return WhisperModelLocation{r.defaultVariant, base,
                                                        base / r.defaultVariant};
                        },
                        [this](std::span<const float> samples, int) {
                            // Each call gets a new number, so one request's audio never overwrites
                            // another's. The samples are written as raw floats without a header,
                            // which makes the file size exactly the sample count times
                            // sizeof(float).
                            const auto path = home.root() / ("audio-" + std::to_string(++wavs));
                            std::ofstream(path, std::ios::binary)
                                .write(reinterpret_cast<const char*>(samples.data()),
                                       static_cast<std::streamsize>(samples.size_bytes()));
                            return path;
                        }};
    fake::FakeLanguageModelRuntime languageModels{loop};
    fake::FakeTokenizerLibrary tokenizers{loop};
    QwenPolisher polisher{loop.pool(), languageModels, tokenizers, home.root() / "Models" / "Qwen"};
    EngineLeases engines{router, polisher};
    // Held by pointer so that a test can destroy the queue in the middle of a run while the loop
    // and the fakes live on.
    std::unique_ptr<FileTranscriptionQueue> queue =
        std::make_unique<FileTranscriptionQueue>(loop, loop.pool(), decoder);

    // Every change of a job's state, as "<file name> <state>", in order.
    std::vector<std::string> log;
    std::vector<FileJob> seen;
    // Compares each job with the one at the same index in the previous list, so a notification
    // logs only new jobs and changed states. This relies on jobs keeping their position. Being
    // declared after the queue, log and seen, the connection is also destroyed before them.
    runtime::Connection watching = queue->jobs().observe([this](const std::vector<FileJob>& jobs) {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (i < seen.size() && seen[i].state == jobs[i].state) continue;
            log.push_back(jobs[i].url.filename().string() + " " + name(jobs[i].state));
        }
        seen = jobs;
    });

    Harness() {
        fs::create_directories(folder);
        fs::create_directories(home.root() / "run");
    }

    static std::string name(const State& state) {
        switch (state.kind()) {
            case State::Case::waiting: return "waiting";
            case State::Case::working: return "working";
            case State::Case::done: return "done";
            case State::Case::failed: return "failed";
        }
        return "?";
    }

    // A file on disk that decodes to `seconds` of sound.
    fs::path source(const std::string& relative, double seconds = 1.0) {
        const auto path = folder / relative;
        test::put(path, "sound");
        // The decoder finds sounds by path, at 16000 samples per second: 1.0 gives 16000 samples,
        // 0.5 would give 8000. Calling this again for the same path resets its entry, so changes
        // to an entry must come after the call.
        decoder.files[path] = {std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.1f), {}};
        return path;
    }
    // The next transcription returns `text` (nothing heard when empty) after `delay`.
    void transcript(const std::string& text, runtime::Duration delay = 1s) {
        // Replies are used up in the order they were added, one for each transcription, and are
        // not tied to a file. A job that fails before it reaches the speech component therefore
        // leaves its reply to the next job.
        if (text.empty()) {
            component.reply("en", {}, delay);
        } else {
            component.reply("en", {{text, -0.5f, 1.2f, 0.1f}}, delay);
        }
    }
    void enqueue(const std::vector<fs::path>& urls, SpeechChoice language = SpeechChoice::automatic) {
        queue->enqueue(urls, engines, language);
    }
    // Runs until the queue has nothing left to do.
    void finish() {
        // Runs everything that is ready, then jumps to the next timer. If the queue still claims
        // to be working but no timer is left, nothing can wake it, so the loop breaks and the
        // assertion below reports it. The limit of 1000 rounds does the same for a run that keeps
        // setting timers.
        for (int i = 0; i < 1000 && queue->isWorking().get(); ++i) {
            loop.runUntilIdle();
            if (queue->isWorking().get() && !loop.advanceToNextTimer()) break;
        }
        loop.runUntilIdle();
        ASSERT_FALSE(queue->isWorking().get());
    }
    std::vector<State> states() const {
        std::vector<State> out;
        for (const auto& job : queue->jobs().get()) out.push_back(job.state);
        return out;
    }
    // Every entry of the folder with its content ("/" for a folder).
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        // Looks at the top level only, so files inside a subfolder do not appear. Because the
        // whole folder is listed, a comparison with it also catches leftovers.
        for (const auto& entry : fs::directory_iterator(folder)) {
            out[entry.path().filename().string()] =
                entry.is_directory() ? std::string("/") : test::slurp(entry.path());
        }
        return out;
    }
};

}  // namespace

TEST(FileTranscriptionQueue, WorksThroughTheJobsOneAtATimeAndUnloadsOnceAtTheEnd) {
    Harness h;
    const auto first = h.source("first.mp3");
    const auto second = h.source("second.WAV");
    h.source("album/third.m4a");
    test::put(h.folder / "album" / "notes.txt", "not sound");
    h.transcript("One.");
    h.transcript("Two.");
    h.transcript("Three.");
    std::vector<int> pipelinesWhenIdle;
    // Reads the number of live pipelines at the very moment the queue turns idle. A single 0 in
    // the list shows both that the unload came first and that the queue went idle just once.
    auto idle = h.queue->isWorking().observe([&](const bool& working) {
        if (!working) pipelinesWhenIdle.push_back(h.component.livePipelines);
    });

    h.enqueue({first, second, h.folder / "album", h.folder / "missing.mp3"},
              SpeechChoice::german);
    ASSERT_EQ(h.queue->jobs().get().size(), 3u);  // the text file and the missing path are dropped
    EXPECT_TRUE(h.queue->isWorking().get());
    EXPECT_EQ(h.queue->jobs().get()[0].url, first);
    EXPECT_NE(h.queue->jobs().get()[0].id, h.queue->jobs().get()[1].id);
    h.loop.runUntilIdle();
    EXPECT_THAT(h.states(), ElementsAre(State::working(), State::waiting(), State::waiting()));
    h.finish();

    EXPECT_THAT(h.log, ElementsAre("first.mp3 waiting", "second.WAV waiting", "third.m4a waiting",
                                   "first.mp3 working", "first.mp3 done", "second.WAV working",
                                   "second.WAV done", "third.m4a working", "third.m4a done"));
    EXPECT_EQ(test::slurp(h.folder / "first.txt"), "One.");
    EXPECT_EQ(test::slurp(h.folder / "second.txt"), "Two.");
    EXPECT_EQ(test::slurp(h.folder / "album" / "third.txt"), "Three.");
    // Each file in one request with the file queue's settings, one at a time.
    ASSERT_EQ(h.component.calls.size(), 3u);
    // One second of sound is 16000 floats, so the whole file went into this one request.
    EXPECT_EQ(h.component.calls[1].fileBytes, 16000u * sizeof(float));
    EXPECT_EQ(h.component.calls[2].settings,
              WhisperEngine::decodingSettings("de", /*lockLanguage=*/false, /*noFallback=*/false));
    EXPECT_EQ(h.component.mostRunning, 1);
    // Loaded by the first job, kept for the others, unloaded before the queue said it was idle.
    EXPECT_EQ(h.component.loads.size(), 1u);
    EXPECT_THAT(pipelinesWhenIdle, ElementsAre(0));
}

TEST(FileTranscriptionQueue, AFailedJobKeepsItsMessageAndTheNextOneStartsAtOnce) {
    test::ScopedLocale english("en_GB.UTF-8");
    Harness h;
    const auto unsupported = h.source("broken.mp3");
    h.decoder.files[unsupported].failure = platform::MediaError::Kind::unsupportedFormat;
    const auto refused = h.source("refused.mp3");
    const auto vanishing = h.source("gone/vanishing.mp3");
    const auto good = h.source("good.mp3");
    // The first file fails in the decoder and takes no reply. This error therefore goes to
    // refused.mp3, "Lost." to vanishing.mp3 and "Kept." to good.mp3.
    h.component.replies.push_back(
        {{}, 1s, std::make_exception_ptr(platform::SpeechComponentError("The model could not run."))});
    h.transcript("Lost.", 1s);
    h.transcript("Kept.", 1s);

    h.enqueue({unsupported, refused, vanishing, good});
    // No virtual time passes here, yet the first job has already failed and the second is working:
    // a failure does not delay the next job.
    h.loop.runUntilIdle();
    EXPECT_THAT(h.states(), ElementsAre(State::failed("The file could not be opened because it is "
                                                      "not in a supported format."),
                                        State::working(), State::waiting(), State::waiting()));
    // The refusing reply arrives after one second, and the third job starts within the same step
    // of the clock.
    h.loop.advance(1s);
    EXPECT_EQ(h.states()[1], State::failed("The model could not run."));
    EXPECT_EQ(h.states()[2], State::working());
    // The transcription itself still succeeds; what fails is saving its text. That is why the
    // message names the text file and its folder rather than the source.
    fs::remove_all(h.folder / "gone");  // the folder goes while its file is transcribed
    h.finish();

    EXPECT_EQ(h.states()[2],
              State::failed("The file “vanishing.txt” couldn't be saved in the folder “gone”."));
    EXPECT_EQ(h.states()[3], State::done());
    EXPECT_EQ(test::slurp(h.folder / "good.txt"), "Kept.");
    EXPECT_FALSE(fs::exists(h.folder / "broken.txt"));
    EXPECT_FALSE(fs::exists(h.folder / "refused.txt"));
}

TEST(FileTranscriptionQueue, MessagesFollowTheUsersLanguage) {
    test::ScopedLocale german("de_DE.UTF-8");
    Harness h;
    const auto missing = h.source("missing.mp3");
    // Only the decoder's entry goes. The file stays on disk, since enqueue() drops paths that do
    // not exist and there would be no job left to fail.
    h.decoder.files.erase(missing);  // the decoder cannot open it
    const auto cut = h.source("cut.mp3");
    h.transcript("Abgebrochen.", 5s);

    h.enqueue({missing, cut});
    h.loop.advance(1s);
    ASSERT_EQ(h.states()[1], State::working());
    // Another flow drops the model while the file is transcribed.
    runtime::spawn(h.loop, h.router.unload());
    h.finish();

    EXPECT_THAT(h.states(), ElementsAre(State::failed("Die Datei konnte nicht geöffnet werden."),
                                        State::failed("Die Transkription wurde abgebrochen.")));
    EXPECT_FALSE(fs::exists(h.folder / "cut.txt"));  // the text that came after is dropped
}

TEST(FileTranscriptionQueue, AFailedModelLoadFailsEveryJobWithItsMessage) {
    Harness h;
    // No transcripts are scripted, because neither job gets past loading the model.
    h.component.loadError =
        std::make_exception_ptr(platform::SpeechComponentError("The model files are damaged."));
    h.enqueue({h.source("a.mp3"), h.source("b.mp3")});
    h.finish();
    EXPECT_THAT(h.states(), ElementsAre(State::failed("The model files are damaged."),
                                        State::failed("The model files are damaged.")));
}

TEST(FileTranscriptionQueue, FilesAddedWhileRunningFollowInOrderWithTheFirstDropsLanguage) {
    Harness h;
    const auto first = h.source("first.mp3");
    const auto second = h.source("second.mp3");
    const auto third = h.source("third.mp3");
    h.transcript("Eins.", 2s);
    h.transcript("Zwei.", 2s);
    h.transcript("Drei.", 2s);

    h.enqueue({first}, SpeechChoice::german);
    // One second into a two-second transcription, so the next drop meets a run that is already
    // under way.
    h.loop.advance(1s);
    h.enqueue({second, third}, SpeechChoice::french);
    EXPECT_THAT(h.states(), ElementsAre(State::working(), State::waiting(), State::waiting()));
    h.finish();

    EXPECT_THAT(h.states(), ElementsAre(State::done(), State::done(), State::done()));
    ASSERT_EQ(h.component.calls.size(), 3u);
    // The second drop asked for French, but it joined the running batch, which keeps the German of
    // the drop that started it.
    for (const auto& call : h.component.calls) EXPECT_EQ(call.settings.language, "de");
    EXPECT_EQ(test::slurp(h.folder / "third.txt"), "Drei.");
    EXPECT_EQ(h.component.loads.size(), 1u);
}

TEST(FileTranscriptionQueue, FilesDroppedDuringTheFinalUnloadAreStillTranscribed) {
    Harness h;
    const auto first = h.source("first.mp3");
    const auto late = h.source("late.mp3");
    h.transcript("First.");
    h.transcript("Late.");
    int idleTimes = 0;
    // Adding !working counts 1 each time the value turns false and 0 when it turns true.
    auto idle = h.queue->isWorking().observe([&](const bool& working) { idleTimes += !working; });
    // Once the first file is done, the queue goes on to unload; the drop comes in meanwhile.
    bool dropped = false;
    auto drop = h.queue->jobs().observe([&](const std::vector<FileJob>& jobs) {
        // The flag limits this to one drop, as later job changes notify again while the first job
        // is still done. The list has an entry whenever this runs, because the first notification
        // comes from enqueuing first.mp3.
        if (dropped || !jobs[0].state.is(State::Case::done)) return;
        dropped = true;
        // Posted instead of called directly, so enqueue() does not change the job list while that
        // list is still notifying its observers.
        h.loop.post([&] {
            EXPECT_TRUE(h.queue->isWorking().get());
            h.enqueue({late});
        });
    });

    h.enqueue({first});
    h.finish();

    EXPECT_THAT(h.states(), ElementsAre(State::done(), State::done()));
    EXPECT_EQ(test::slurp(h.folder / "late.txt"), "Late.");
    EXPECT_EQ(h.component.loads.size(), 2u);  // loaded again after the unload
    EXPECT_EQ(h.component.livePipelines, 0);  // and unloaded again at the very end
    // The late drop is picked up by the same run: the queue does not turn idle between the two
    // files, although the model was unloaded in between.
    EXPECT_EQ(idleTimes, 1);
}

TEST(FileTranscriptionQueue, ADropWithoutSoundFilesLeavesTheJobsAloneButStillUnloads) {
    Harness h;
    h.transcript("Dictated.");
    // Another flow has the model loaded.
    h.loop.run(h.router.whisper().transcribe(std::vector<float>(16000, 0.1f), std::nullopt, false,
                                             true));
    ASSERT_EQ(h.component.livePipelines, 1);
    int notified = 0;
    auto jobs = h.queue->jobs().observe([&](const std::vector<FileJob>&) { ++notified; });
    test::put(h.folder / "notes.txt", "text");

    // The first path is no sound file and the second does not exist, so no job is added. The queue
    // still reports that it is working, since the run goes on to the unload.
    h.enqueue({h.folder / "notes.txt", h.folder / "missing.wav"});
    EXPECT_TRUE(h.queue->isWorking().get());
    h.finish();

    EXPECT_TRUE(h.queue->jobs().get().empty());
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(h.component.livePipelines, 0);
}

TEST(FileTranscriptionQueue, TheTextFileNeverReplacesAFileThatIsNotItsOwn) {
    // Files in "before" are created ahead of the sources, and "/" as content stands for a folder,
    // as in contents(). Transcripts go to the sources by position, so a source listed twice needs
    // two of them.
    struct Case {
        const char* what;
        std::vector<std::string> sources;  // in the order enqueued, each its own drop
        std::map<std::string, std::string> before;
        std::vector<std::string> transcripts;
        std::map<std::string, std::string> after;  // beside the sources, which read "sound"
    };
    const Case cases[] = {
        {"the last extension is replaced", {"interview.final.mov"}, {}, {"Hello."},
         {{"interview.final.txt", "Hello."}}},
        {"an upper-case extension", {"Talk.MP3"}, {}, {"Hello."}, {{"Talk.txt", "Hello."}}},
        {"text as it came: UTF-8, no byte-order mark, no line break added", {"Talk.m4a"}, {},
         {"Grüße aus Köln – 東京"}, {{"Talk.txt", "Grüße aus Köln – 東京"}}},
        {"an empty transcript is still written", {"Quiet.wav"}, {}, {""}, {{"Quiet.txt", ""}}},
        {"the user's own file is kept", {"Talk.mp3"}, {{"Talk.txt", "mine"}}, {"Hello."},
         {{"Talk.txt", "mine"}, {"Talk 2.txt", "Hello."}}},
        {"numbers go on", {"Talk.mp3"}, {{"Talk.txt", "mine"}, {"Talk 2.txt", "also mine"}},
         {"Hello."}, {{"Talk.txt", "mine"}, {"Talk 2.txt", "also mine"}, {"Talk 3.txt", "Hello."}}},
        {"a folder of that name is kept", {"Talk.mp3"}, {{"Talk.txt", "/"}}, {"Hello."},
         {{"Talk.txt", "/"}, {"Talk 2.txt", "Hello."}}},
        {"another source of the same name keeps its transcript", {"Talk.mp3", "Talk.mov"}, {},
         {"Audio.", "Video."}, {{"Talk.txt", "Audio."}, {"Talk 2.txt", "Video."}}},
        {"the same source again replaces its own transcript", {"Talk.mp3", "Talk.mp3"}, {},
         {"First.", "Second."}, {{"Talk.txt", "Second."}}},
        {"its own numbered transcript is replaced too", {"Talk.mp3", "Talk.mp3"},
         {{"Talk.txt", "mine"}}, {"First.", "Second."},
         {{"Talk.txt", "mine"}, {"Talk 2.txt", "Second."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh harness for each case gives it an empty folder, so text files from one case
        // cannot take names in the next.
        Harness h;
        for (const auto& [name, content] : c.before) {
            if (content == "/") {
                fs::create_directories(h.folder / name);
            } else {
                test::put(h.folder / name, content);
            }
        }
        for (const auto& text : c.transcripts) h.transcript(text);
        for (const auto& name : c.sources) {
            const auto path = h.source(name);
            // Gives the .mov a sound of its own, half as long and with other sample values, while
            // the other sources decode to identical samples. It has to follow source(), which
            // fills the decoder's entry anew.
            if (name.ends_with(".mov")) h.decoder.files[path].samples.assign(8000, 0.2f);
            h.enqueue({path});
            h.finish();  // one after the other, in separate runs
        }
        auto expected = c.after;
        // The sources must come through unchanged, so they belong in the full listing that the
        // folder is compared with.
        for (const auto& name : c.sources) expected[name] = "sound";
        EXPECT_EQ(h.contents(), expected);  // nothing else either: no temporary files
        for (const auto& state : h.states()) EXPECT_EQ(state, State::done());
    }
}

TEST(FileTranscriptionQueue, ItsOwnTextFileChangedByTheUserIsKeptToo) {
    Harness h;
    const auto talk = h.source("Talk.mp3");
    h.transcript("First.");
    h.transcript("Second.");
    h.enqueue({talk});
    h.finish();
    // The name still matches what the queue wrote, but the content no longer does, so the second
    // run treats the file as the user's and moves on to "Talk 2.txt".
    test::put(h.folder / "Talk.txt", "First, corrected by hand.");
    h.enqueue({talk});
    h.finish();
    EXPECT_EQ(test::slurp(h.folder / "Talk.txt"), "First, corrected by hand.");
    EXPECT_EQ(test::slurp(h.folder / "Talk 2.txt"), "Second.");
}

TEST(FileTranscriptionQueue, GoingAwayWhileAFileIsTranscribedEndsTheRunQuietly) {
    Harness h;
    h.transcript("Never written.", 5s);
    h.enqueue({h.source("a.mp3"), h.source("b.mp3")});
    h.loop.advance(1s);
    // Makes sure that the queue is destroyed during the transcription of a.mp3, not before or
    // after it.
    ASSERT_EQ(h.component.running, 1);
    // The observed list belongs to the queue, so the connection is cut before the queue is
    // destroyed.
    h.watching.disconnect();
    h.queue.reset();
    h.loop.runUntilIdle();
    // Goes well past the five seconds of the scripted reply, so a text file written late would
    // show up. The single recorded call shows that b.mp3 was never started.
    h.loop.advance(10s);
    EXPECT_EQ(h.component.running, 0);
    EXPECT_EQ(h.component.calls.size(), 1u);
    EXPECT_FALSE(fs::exists(h.folder / "a.txt"));
}

TEST(FileTranscriptionQueue, GoingAwayBeforeTheRunBeganEndsItQuietly) {
    Harness h;
    h.transcript("Never written.");
    h.enqueue({h.source("a.mp3")});
    h.watching.disconnect();
    h.queue.reset();  // the run was started but has not had its first turn yet
    h.loop.runUntilIdle();
    // Past the reply's default delay of one second, so a run that had started after all would have
    // finished and written its file by now.
    h.loop.advance(2s);
    EXPECT_TRUE(h.component.calls.empty());
    EXPECT_FALSE(fs::exists(h.folder / "a.txt"));
}
