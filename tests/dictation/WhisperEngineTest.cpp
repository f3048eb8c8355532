/*
 * Tests transcription through SpeechRouter and WhisperEngine, together with AsyncDeadline and the
 * lookup of the installed model. Most engine tests queue replies, with delays or errors, in a fake
 * component, start requests on a loop with virtual time, advance the clock and then read what the
 * component recorded. A request passes from raw samples through a temporary file and a shared
 * pipeline to joined text, and the tests check the file, the pipeline count and the locked
 * language after success, failure, timeout and unload. One test swaps the loop's own pool for real
 * threads to exercise the same paths under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "dictation/AsyncDeadline.hpp"
#include "dictation/WhisperEngine.hpp"
#include "models/ModelCatalog.hpp"
#include "platform/fake/FakeSpeechComponent.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using namespace std::chrono_literals;
using platform::TranscriptionSegment;
using runtime::Task;

namespace {

namespace fs = std::filesystem;

// Member order matters: the router takes references to the loop's pool and the component, and its
// callbacks use the three members above it. Destruction runs in reverse, so the router goes first,
// while everything it refers to still exists.
struct Engine : ::testing::Test {
    runtime::TestLoop loop;
    fake::FakeSpeechComponent component{loop};
    fs::path temporary;
    std::vector<fs::path> written;
    std::vector<platform::DeviceRecommendation> located;
    SpeechRouter router{loop.pool(), component,
                        [this](const platform::DeviceRecommendation& r) {
                            located.push_back(r);
                            // Reads `temporary` when the engine asks for the model, not when the
                            // router is built. That is why SetUp can fill it in after
                            // construction.
                            return WhisperModelLocation{r.defaultVariant, temporary / "Whisper",
                                                        temporary / "Whisper" / r.defaultVariant};
                        },
                        [this](std::span<const float> samples, int rate) {
                            EXPECT_EQ(rate, 16000);
                            // The count of files written so far makes each name unique within a
                            // test: audio-0.wav, audio-1.wav and so on.
                            auto path = temporary / ("audio-" + std::to_string(written.size()) +
                                                     ".wav");
                            std::ofstream out(path, std::ios::binary);
                            // Writes the bare floats without a header, so the file size is exactly
                            // four bytes per sample and a test can calculate it.
                            out.write(reinterpret_cast<const char*>(samples.data()),
                                      static_cast<std::streamsize>(samples.size_bytes()));
                            // Keeps the path after the engine has deleted the file, so tests can
                            // count the writes and check each removal.
                            written.push_back(path);
                            return path;
                        }};
    WhisperEngine& whisper = router.whisper();

    void SetUp() override {
        // The process id and test name keep test processes that run at the same time out of each
        // other's folders.
        temporary = fs::temp_directory_path() /
                    ("lark-whisper-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(temporary);
        fs::create_directories(temporary);
    }
    void TearDown() override {
        // Lets tasks that are ready to run finish before their folder and the fixture's members go
        // away.
        loop.runUntilIdle();
        fs::remove_all(temporary);
    }

    static std::vector<float> speech(std::size_t n = 16000) { return std::vector<float>(n, 0.1f); }

    Task<std::string> transcribe(std::optional<std::string> language, bool lock, bool noFallback,
                                 std::vector<float> samples = speech()) {
        return whisper.transcribe(std::move(samples), std::move(language), lock, noFallback);
    }
    // A live pass locks the language it detects and allows no fallback.
    Task<std::string> live(std::optional<std::string> language = std::nullopt) {
        return transcribe(std::move(language), true, true);
    }
    // A final pass also allows no fallback but neither uses nor sets the locked language.
    Task<std::string> finalPass(std::optional<std::string> language = std::nullopt) {
        return transcribe(std::move(language), false, true);
    }
    std::optional<std::string> locked() { return loop.run(whisper.lockedLanguage()); }

    // A request started in a task of its own, for watching it while time passes.
    struct Running {
        // On success `text` is set, on failure `error`. Both stay empty until the request ends, so
        // read them after `done`.
        std::optional<std::string> text;
        std::exception_ptr error;
        bool done = false;
    };
    // Takes both arguments by value so that they live in the coroutine's frame. The request keeps
    // running after `start` returns, and the shared state serves both this task and the test.
    static Task<> watch(Task<std::string> request, std::shared_ptr<Running> state) {
        try {
            // Every exception, cancellation included, is stored rather than passed on, so `done`
            // becomes true however the request ends.
            state->text = co_await std::move(request);
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }
    // Runs the new request until it has to wait for something, without moving the clock. Requests
    // started one after another therefore reach the engine in that order.
    std::shared_ptr<Running> start(Task<std::string> request) {
        auto state = std::make_shared<Running>();
        runtime::spawn(loop, watch(std::move(request), state));
        loop.runUntilIdle();
        return state;
    }
    // Runs the unload as far as it gets at the current virtual time, so a test can look at
    // requests that are still in flight.
    void unload() { runtime::spawn(loop, router.unload()); loop.runUntilIdle(); }

    // An exception_ptr can't be asked for its type, so it is thrown again and caught. Types
    // derived from E match too, and a request that is still running or succeeded gives false.
    template <class E>
    static bool failedWith(const Running& r) {
        if (!r.error) return false;
        try {
            std::rethrow_exception(r.error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

// The default scores pass each filter: 0.1 is below the no-speech limit of 0.6, 1.2 below the
// compression limit of 2.4, and -0.5 above the log-probability limit of -1.0. A test changes just
// the score it is about.
TranscriptionSegment segment(std::string text, float noSpeech = 0.1f, float compression = 1.2f,
                             float logProbability = -0.5f) {
    // The struct takes its scores in the reverse order of this function's parameters. All three
    // are floats, so a mix-up would compile.
    return TranscriptionSegment{std::move(text), logProbability, compression, noSpeech};
}

}  // namespace

TEST_F(Engine, EachCallerGetsItsDecodingSettings) {
    // Builds the full settings so that one comparison also catches a change in a field no case
    // varies. Without a language, detection must be switched on.
    auto expected = [](std::optional<std::string> language, int fallbacks, bool thresholds, bool sizedToAudio) {
        platform::DecodingSettings s;
        s.task = platform::DecodingTask::transcribe;
        s.detectLanguage = !language;
        s.language = language;
        s.temperature = 0.0f;
        s.temperatureIncreasePerFallback = 0.2f;
        s.temperatureFallbacks = fallbacks;
        s.sampleLength = 224;
        s.topK = 5;
        s.prefillPrompt = true;
        s.skipSpecialTokens = true;
        s.timestampTokens = false;
        s.wordTimestamps = false;
        s.suppressBlank = false;
        s.compressionRatioThreshold = 2.4f;
        // For a live pass these two stay at the struct's defaults, so poor log-probability does
        // not reject its text while decoding.
        if (thresholds) {
            s.averageLogProbabilityThreshold = -1.0f;
            s.firstTokenLogProbabilityThreshold = -1.5f;
        }
        s.noSpeechThreshold = 0.6f;
        s.sizedToAudio = sizedToAudio;
        return s;
    };
    struct Case {
        const char* caller;
        bool lock;
        bool noFallback;
        int fallbacks;
        bool thresholds;
        bool sizedToAudio;  // only a live pass may encode less than the whole window
    };
    // `lock` decides the last two columns: a locking pass has no log-probability thresholds and is
    // sized to its audio. `noFallback` decides the count, 0 when set and 1 otherwise.
    const Case cases[] = {
        {"dictation, live pass", true, true, 0, false, true},
        {"dictation, final pass", false, true, 0, true, false},
        {"spoken rewrite instruction", false, true, 0, true, false},
        {"meeting chunk", false, false, 1, true, false},
        {"file queue", false, false, 1, true, false},
    };
    for (const auto& language : std::vector<std::optional<std::string>>{std::nullopt, "de"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.caller) + ", language " + language.value_or("automatic"));
            loop.run(transcribe(language, c.lock, c.noFallback));
            ASSERT_FALSE(component.calls.empty());
            EXPECT_EQ(component.calls.back().settings,
                      expected(language, c.fallbacks, c.thresholds, c.sizedToAudio));
            // A live pass may have locked a language. Clearing it makes the next case's settings
            // depend on its own arguments alone.
            loop.run(whisper.clearLockedLanguage());
        }
    }
    // The pipeline was loaded once, from the folders the locator gave for the recommendation.
    ASSERT_EQ(component.loads.size(), 1u);
    platform::PipelineConfiguration configuration;
    // These values follow from the fixture's locator, which uses the default variant as the model
    // name and puts its folder directly under Whisper.
    configuration.model = "large-v3-v20240930_turbo";
    configuration.downloadBase = temporary / "Whisper";
    configuration.modelFolder = temporary / "Whisper" / "large-v3-v20240930_turbo";
    configuration.logLevel = platform::ComponentLogLevel::error;
    configuration.load = true;
    EXPECT_EQ(component.loads[0], configuration);
    // One entry after ten passes shows that the locator, like the loader, was asked once.
    EXPECT_EQ(located, std::vector<platform::DeviceRecommendation>{component.recommendation});
}

TEST(InstalledWhisperModel, LoadsThePreferredVariantFromTheModelsFolder) {
    lark::test::TempHome home;
    const auto repository = home.data() / "Larkscriber" / "Models" / "Whisper" / "models" /
                            std::string(ModelCatalog::whisperModelRepository);
    struct Case {
        platform::DeviceRecommendation recommendation;
        std::string variant;
        std::string folder;
    };
    // In the first case the turbo variant is in the recommended list and wins over the default.
    // Its name loses the "openai_whisper-" prefix, while its folder keeps it. In the second the
    // list has just "tiny", so the default is used, with the full name for both.
    const Case cases[] = {
        {{{"openai_whisper-large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_turbo"},
          "openai_whisper-base"},
         "large-v3-v20240930_turbo",
         "openai_whisper-large-v3-v20240930_turbo"},
        {{{"tiny"}, "openai_whisper-small"}, "openai_whisper-small", "openai_whisper-small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        const auto location = installedWhisperModel(c.recommendation);
        EXPECT_EQ(location.variant, c.variant);
        EXPECT_EQ(location.downloadBase, home.data() / "Larkscriber" / "Models" / "Whisper");
        EXPECT_EQ(location.modelFolder, repository / c.folder);
    }
}

TEST_F(Engine, LivePassesLockTheFirstDetectedLanguage) {
    component.reply("de", {segment("Hallo")});
    // Names another language than the first reply, so the test would notice if a later result
    // replaced the lock.
    component.reply("en", {segment("Welt")});
    component.reply("fr", {segment("fin")});
    component.reply("en", {segment("again")});

    EXPECT_EQ(loop.run(live()), "Hallo");  // detects and locks
    EXPECT_TRUE(component.calls[0].settings.detectLanguage);
    EXPECT_EQ(locked(), "de");

    EXPECT_EQ(loop.run(live()), "Welt");  // decodes in the locked language
    EXPECT_EQ(component.calls[1].settings.language, "de");
    EXPECT_FALSE(component.calls[1].settings.detectLanguage);
    EXPECT_EQ(locked(), "de");  // a later detection does not replace it

    EXPECT_EQ(loop.run(finalPass()), "fin");  // the final pass detects again
    EXPECT_EQ(component.calls[2].settings.language, std::nullopt);
    EXPECT_TRUE(component.calls[2].settings.detectLanguage);
    EXPECT_EQ(locked(), "de");

    loop.run(whisper.clearLockedLanguage());  // a new dictation
    EXPECT_EQ(loop.run(live()), "again");
    EXPECT_TRUE(component.calls[3].settings.detectLanguage);
    EXPECT_EQ(locked(), "en");
}

TEST_F(Engine, AChosenLanguageWinsAndIsNeverLocked) {
    // The reply reports "en" although "fr" was requested, so the check below covers both: neither
    // the chosen nor the reported language may be locked.
    component.reply("en", {segment("one")});
    loop.run(live("fr"));
    EXPECT_EQ(component.calls[0].settings.language, "fr");
    EXPECT_EQ(locked(), std::nullopt);
}

TEST_F(Engine, NoResultOrNoLanguageLocksNothing) {
    component.replies.push_back({});  // no result at all
    EXPECT_EQ(loop.run(live()), "");
    EXPECT_EQ(locked(), std::nullopt);
    // Text and language are handled separately: this result gives its words but nothing to lock.
    component.reply("", {segment("words")});
    EXPECT_EQ(loop.run(live()), "words");
    EXPECT_EQ(locked(), std::nullopt);
}

TEST(JoinedText, KeepsTheSegmentsThatCount) {
    // Each comparison with NaN is false. A filter written as "drop if the score is past the limit"
    // keeps such a segment, while "keep if within the limit" would drop it, so the direction of
    // the comparisons matters.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        TranscriptionSegment segment;
        bool final;
        bool live;
    };
    // The limits are exclusive: a score exactly on 0.6, 2.4 or -1.0 is kept. Only the
    // log-probability limit differs between the passes, which is why -1.2 survives in a live pass
    // and not in a final one.
    const Case cases[] = {
        {"good scores", segment(" hi "), true, true},
        {"log-probability -1.2: live only", segment(" hi ", 0.1f, 1.2f, -1.2f), false, true},
        {"log-probability exactly -1.0", segment(" hi ", 0.1f, 1.2f, -1.0f), true, true},
        {"no-speech 0.61", segment(" hi ", 0.61f), false, false},
        {"no-speech exactly 0.6", segment(" hi ", 0.6f), true, true},
        {"compression 2.41", segment(" hi ", 0.1f, 2.41f), false, false},
        {"compression exactly 2.4", segment(" hi ", 0.1f, 2.4f), true, true},
        {"scores that are not numbers", segment(" hi ", nan, nan, nan), true, true},
        {"white space only", segment(" \n "), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<platform::TranscriptionResult> results{{"en", {c.segment}}};
        // The second argument is true for a live pass. The expected text is "hi" because the
        // spaces around " hi " are trimmed.
        EXPECT_EQ(WhisperEngine::joinedText(results, false), c.final ? "hi" : "");
        EXPECT_EQ(WhisperEngine::joinedText(results, true), c.live ? "hi" : "");
    }
}

TEST(JoinedText, JoinsSegmentsOfAllResultsInOrder) {
    // Segments are trimmed before they are joined with one space, so the line breaks around
    // "world." vanish. The segment with no-speech 0.9 is dropped and must not leave a second space
    // before "Bye."
    const std::vector<platform::TranscriptionResult> results{
        {"en", {segment("Hello"), segment("\nworld.\n")}},
        {"en", {segment("noise", 0.9f), segment("Bye.")}},
    };
    EXPECT_EQ(WhisperEngine::joinedText(results, false), "Hello world. Bye.");
    EXPECT_EQ(WhisperEngine::joinedText({{"en", {segment("x", 0.9f)}}}, false), "");
    EXPECT_EQ(WhisperEngine::joinedText({}, true), "");
}

TEST_F(Engine, TheTemporaryFileHoldsTheSamplesAndIsRemovedWhateverHappens) {
    component.reply("en", {segment("ok")});
    EXPECT_EQ(loop.run(finalPass()), "ok");
    ASSERT_EQ(component.calls.size(), 1u);
    EXPECT_TRUE(component.calls[0].fileExisted);
    // One second of audio: 16000 samples of four bytes make 64000 bytes.
    EXPECT_EQ(component.calls[0].fileBytes, 16000u * 4u);
    EXPECT_FALSE(fs::exists(component.calls[0].audioFile));

    // The reply's fields are its results, its delay and its error, so this pass fails after one
    // second.
    component.replies.push_back({{}, 1s, std::make_exception_ptr(
                                             platform::SpeechComponentError("decoding failed"))});
    EXPECT_THROW(loop.run(finalPass()), platform::SpeechComponentError);
    EXPECT_FALSE(fs::exists(component.calls[1].audioFile));

    // A reply that takes 60 s can't beat the 2 s deadline, so the request is cancelled while the
    // component is working on the file.
    component.replies.push_back({{}, 60s, {}});
    // The coroutine reaches its captures through the lambda object, so the lambda must be a named
    // local that outlives the run.
    auto body = [&]() -> Task<std::string> {
        co_return co_await AsyncDeadline::withDeadline(loop, 2s, finalPass());
    };
    EXPECT_THROW(loop.run(body()), AsyncDeadline::TimedOut);
    EXPECT_EQ(component.transcriptionsCancelled, 1);  // the component was asked to stop
    EXPECT_FALSE(fs::exists(component.calls[2].audioFile));
    EXPECT_EQ(written.size(), 3u);
}

TEST_F(Engine, NoSamplesIsAFileWriteError) {
    // Empty audio is refused before the writer or the component is called, as the two checks below
    // show.
    EXPECT_THROW(loop.run(transcribe(std::nullopt, false, true, {})), FileWriteError);
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(component.calls.empty());
    EXPECT_EQ(FileWriteError().what(), std::string("The file couldn't be saved."));
}

TEST_F(Engine, UnloadDuringATranscriptionDropsItsTextAndTheNextRequestLoadsAgain) {
    component.reply("en", {segment("late")}, 5s);
    auto request = start(finalPass());
    loop.advance(1s);
    // Makes sure the pass is already inside the component. An unload during loading behaves
    // differently and has its own test.
    ASSERT_EQ(component.running, 1);
    unload();
    EXPECT_FALSE(request->done);  // the component's work goes on ...
    loop.advance(4s);
    ASSERT_TRUE(request->done);  // ... and its result is dropped
    EXPECT_TRUE(failedWith<runtime::Cancelled>(*request));
    // Unloading lets a running transcription finish, whereas a missed deadline asks the component
    // to stop.
    EXPECT_EQ(component.transcriptionsCancelled, 0);
    EXPECT_FALSE(fs::exists(component.calls[0].audioFile));
    // The pipeline is released once the pass that was using it has ended.
    EXPECT_EQ(component.livePipelines, 0);

    component.reply("en", {segment("fresh")});
    EXPECT_EQ(loop.run(finalPass()), "fresh");
    EXPECT_EQ(component.loads.size(), 2u);
}

TEST_F(Engine, UnloadDuringALoadEndsTheRequestAtOnce) {
    component.loadDelay = 10s;
    auto request = start(finalPass());
    // A second kind of waiter, which wants just the pipeline. It returns a string because `start`
    // takes string tasks.
    auto direct = [&]() -> Task<std::string> {
        co_await whisper.pipeline();
        co_return "loaded";
    };
    auto preparing = start(direct());
    loop.advance(1s);
    unload();
    EXPECT_TRUE(failedWith<runtime::Cancelled>(*request));
    EXPECT_TRUE(failedWith<runtime::Cancelled>(*preparing));
    // A load, unlike a running transcription, is cancelled by an unload.
    EXPECT_EQ(component.loadsCancelled, 1);
    EXPECT_TRUE(component.calls.empty());
    // No time passed beyond the one second advanced above: the waiters did not sit out the 10 s
    // load.
    EXPECT_EQ(loop.elapsed(), 1s);

    component.reply("en", {segment("fresh")});
    EXPECT_EQ(loop.run(finalPass()), "fresh");
    EXPECT_EQ(component.loads.size(), 2u);
    // The new load takes its full 10 s after the first second; nothing of the cancelled load is
    // reused.
    EXPECT_EQ(loop.elapsed(), 11s);
}

TEST_F(Engine, UnloadForgetsTheLockedLanguage) {
    component.reply("de", {segment("Hallo")});
    loop.run(live());
    ASSERT_EQ(locked(), "de");
    // Waits for the unload itself, since no other request is in flight here.
    loop.run(router.unload());
    EXPECT_EQ(locked(), std::nullopt);
    EXPECT_EQ(component.livePipelines, 0);
}

TEST_F(Engine, RequestsThatFindTheModelLoadingShareThatLoad) {
    component.loadDelay = 5s;
    component.reply("en", {segment("one")});
    component.reply("en", {segment("two")});
    // The first caller gives up after 2 s; the load goes on for the second.
    auto impatient = [&]() -> Task<std::string> {
        co_await AsyncDeadline::withDeadline(loop, 2s, whisper.pipeline());
        co_return "loaded";
    };
    auto first = start(impatient());
    auto second = start(finalPass());
    auto third = start(finalPass());
    loop.advance(2s);
    EXPECT_TRUE(failedWith<AsyncDeadline::TimedOut>(*first));
    // One waiter giving up must not cancel a load that others still wait for.
    EXPECT_EQ(component.loadsCancelled, 0);
    // The load ends at 2 s + 3 s = 5 s. Both replies have no delay, so both requests finish at
    // that moment, in the order they started.
    loop.advance(3s);
    ASSERT_TRUE(second->done && third->done);
    EXPECT_EQ(second->text, "one");
    EXPECT_EQ(third->text, "two");
    EXPECT_EQ(component.loads.size(), 1u);
    EXPECT_EQ(component.livePipelines, 1);
    EXPECT_NE(loop.run(whisper.pipeline()), nullptr);
    EXPECT_EQ(component.loads.size(), 1u);  // kept until an unload
}

TEST_F(Engine, AFailedLoadIsTriedAgainByTheNextRequest) {
    component.loadDelay = 1s;
    component.loadError =
        std::make_exception_ptr(platform::SpeechComponentError("model files are missing"));
    auto a = start(finalPass());
    auto b = start(finalPass());
    loop.advance(1s);
    EXPECT_TRUE(failedWith<platform::SpeechComponentError>(*a));
    EXPECT_TRUE(failedWith<platform::SpeechComponentError>(*b));
    // Both requests got their error from a single load.
    EXPECT_EQ(component.loads.size(), 1u);

    // The failure must not be remembered by the engine: with the error gone, the next request
    // starts a second load and succeeds.
    component.loadError = nullptr;
    component.reply("en", {segment("works")});
    EXPECT_EQ(loop.run(finalPass()), "works");
    EXPECT_EQ(component.loads.size(), 2u);
}

TEST_F(Engine, APipelineThatTakesOneFileAtATimeIsNeverAskedForTwo) {
    // Just two replies for three requests: the one that gives up in the queue never reaches the
    // component, so "third" is left for the last.
    component.reply("en", {segment("first")}, 3s);
    component.reply("en", {segment("third")}, 1s);
    // Loads first, so that the three requests below wait for the pipeline's turn and not for a
    // load.
    loop.run(whisper.pipeline());
    auto first = start(finalPass());
    // The second caller gives up while waiting for its turn; the third still gets one.
    auto impatient = [&]() -> Task<std::string> {
        co_return co_await AsyncDeadline::withDeadline(loop, 1s, finalPass());
    };
    auto second = start(impatient());
    auto third = start(finalPass());
    loop.advance(1s);
    EXPECT_TRUE(failedWith<AsyncDeadline::TimedOut>(*second));
    // The first pass runs from 0 s to 3 s and the third from 3 s to 4 s. The abandoned place in
    // the queue costs no time.
    loop.advance(3s);
    EXPECT_EQ(first->text, "first");
    EXPECT_EQ(third->text, "third");
    EXPECT_EQ(component.mostRunning, 1);
    EXPECT_EQ(component.calls.size(), 2u);
    EXPECT_EQ(loop.elapsed(), 4s);
    // Each request writes its file before it waits for its turn, so the one that gave up has a
    // file to remove as well.
    EXPECT_EQ(written.size(), 3u);
    for (const auto& path : written) EXPECT_FALSE(fs::exists(path));
}

TEST_F(Engine, UnloadEndsTheRequestsWaitingForTheirTurn) {
    component.reply("en", {segment("first")}, 3s);
    loop.run(whisper.pipeline());
    auto first = start(finalPass());
    auto second = start(finalPass());
    unload();
    // A waiting request has no work in the component and ends at once. The running one ends after
    // its 3 s, and its text is dropped.
    EXPECT_TRUE(failedWith<runtime::Cancelled>(*second));
    EXPECT_FALSE(first->done);
    loop.advance(3s);
    EXPECT_TRUE(failedWith<runtime::Cancelled>(*first));
    EXPECT_EQ(component.calls.size(), 1u);
}

TEST_F(Engine, APipelineThatSaysItCanRunsTranscriptionsTogether) {
    component.concurrent = true;
    component.reply("en", {segment("a")}, 2s);
    component.reply("en", {segment("b")}, 2s);
    auto a = start(finalPass());
    auto b = start(finalPass());
    // Run one after the other, the two passes would need 4 s, so both texts at 2 s mean that they
    // overlapped.
    loop.advance(2s);
    EXPECT_EQ(a->text, "a");
    EXPECT_EQ(b->text, "b");
    EXPECT_EQ(component.mostRunning, 2);
}

// The engine's state is touched only on its worker, while requests, unloads and cancellations
// come from the main thread: on a real pool every request still ends, once, and cleanly.
TEST(EngineOnAPool, ManyRequestsUnloadsAndCancellationsAllEndCleanly) {
    namespace fs = std::filesystem;
    const fs::path folder =
        fs::temp_directory_path() / ("lark-whisper-pool-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    runtime::TestLoop loop;
    // Optional so that the test can destroy the pool, and thereby stop its threads, before it
    // reads the component's counters.
    std::optional<runtime::ThreadPool> pool(std::in_place, 4);
    fake::FakeSpeechComponent component(loop);  // no delays: nothing waits on the virtual clock
    // Atomic because the writer may be called on a pool thread.
    std::atomic<int> files{0};
    SpeechRouter router(
        *pool, component,
        [&](const platform::DeviceRecommendation& r) {
            return WhisperModelLocation{r.defaultVariant, folder, folder};
        },
        [&](std::span<const float> samples, int) {
            auto path = folder / ("audio-" + std::to_string(files++) + ".wav");
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before its path is returned.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(samples.data()),
                       static_cast<std::streamsize>(samples.size_bytes()));
            return path;
        });

    int ended = 0;
    int texts = 0;
    int cancelled = 0;
    int requests = 0;
    // Catches cancellation alone. With any other exception `ended` is not raised, the count falls
    // short and the wait below can't be met. The lambda must outlive its tasks, which holds
    // because each wave is waited for.
    auto request = [&](bool live) -> Task<> {
        try {
            co_await router.whisper().transcribe(std::vector<float>(1600, 0.1f), std::nullopt,
                                                 live, true);
            ++texts;
        } catch (const runtime::Cancelled&) {
            ++cancelled;
        }
        ++ended;
    };
    auto unload = [&]() -> Task<> {
        co_await router.unload();
        ++ended;
    };
    int expected = 0;
    // 12 waves of 8 make 96 requests. The 6 odd waves add an unload each, and one more follows at
    // the end.
    for (int wave = 0; wave < 12; ++wave) {
        for (int i = 0; i < 8; ++i) {
            // Even numbers are live passes and odd ones final passes, so both kinds compete for
            // the same pipeline.
            auto handle = runtime::spawn(loop, request(i % 2 == 0));
            ++requests;
            ++expected;
            if (i == 3) handle.cancel();
            // The unload is started after request 5, so requests 6 and 7 come after it and may
            // need a new load.
            if (wave % 2 == 1 && i == 5) {  // every other wave unloads in the middle
                runtime::spawn(loop, unload());
                ++expected;
            }
        }
        // Waits for the whole wave, so the next one starts with no request or unload outstanding.
        ASSERT_TRUE(loop.runUntil([&] { return ended == expected; }));
    }
    // The last wave's late requests may have loaded the pipeline again. Without this unload the
    // check for zero live pipelines could fail.
    runtime::spawn(loop, unload());
    ++expected;
    ASSERT_TRUE(loop.runUntil([&] { return ended == expected; }));
    pool.reset();  // joins the threads: nothing runs on the engine's worker any more

    // Each request ended exactly once, with a text or with cancellation.
    EXPECT_EQ(texts + cancelled, requests);
    // This check and the next make sure that the mix really produced both outcomes.
    EXPECT_GT(texts, 0);
    EXPECT_GT(cancelled, 0);
    EXPECT_LE(component.mostRunning, 1);
    EXPECT_EQ(component.livePipelines, 0);
    // Each temporary file was removed, including those of cancelled requests.
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
}

TEST(AsyncDeadlineTest, TheTimerWinningFailsWithTimedOutAfterTheOperationEnds) {
    runtime::TestLoop loop;
    bool operationEnded = false;
    auto stubborn = [&]() -> Task<int> {
        co_await loop.nap(60s);  // returns early when cancelled ...
        // The shield keeps this last second from being cut short by the cancellation. The
        // temporary lambda lives until the whole co_await expression ends, so its captures stay
        // valid.
        co_await runtime::shielded([&]() -> Task<> { co_await loop.sleep(1s); }());  // ... slowly
        operationEnded = true;
        co_return 1;
    };
    auto body = [&]() -> Task<> {
        try {
            co_await AsyncDeadline::withDeadline(loop, 3s, stubborn());
            ADD_FAILURE() << "no timeout";
        } catch (const AsyncDeadline::TimedOut& e) {
            // The timeout is reported after the operation has ended, so the operation can't still
            // be using the caller's locals.
            EXPECT_TRUE(operationEnded);
            EXPECT_EQ(e.what(), std::string("This is taking too long."));
            EXPECT_EQ(AsyncDeadline::TimedOut::text.german, "Das dauert zu lange.");
        }
    };
    loop.run(body());
    // The deadline cancels the nap at 3 s and the shielded sleep adds 1 s.
    EXPECT_EQ(loop.elapsed(), 4s);

    auto quick = [&]() -> Task<int> {
        co_await loop.sleep(1s);
        co_return 7;
    };
    auto inTime = [&]() -> Task<int> { co_return co_await AsyncDeadline::withDeadline(loop, 3s, quick()); };
    EXPECT_EQ(loop.run(inTime()), 7);
    // The operation won after 1 s, so the deadline's 3 s timer must have been withdrawn.
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(AsyncDeadlineTest, ACancelledCallerFailsWithCancellation) {
    runtime::TestLoop loop;
    bool cancelled = false;
    auto body = [&]() -> Task<> {
        try {
            // The cancellation comes at 1 s, well before the deadline at 30 s and the operation's
            // end at 60 s, so neither of them can explain the outcome.
            co_await AsyncDeadline::withDeadline(loop, 30s, [&]() -> Task<> { co_await loop.sleep(60s); }());
        } catch (const runtime::Cancelled&) {
            cancelled = true;
        }
    };
    auto handle = runtime::spawn(loop, body());
    loop.advance(1s);
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(cancelled);
    // Both the deadline's timer and the operation's sleep must be gone once the caller has been
    // cancelled.
    EXPECT_EQ(loop.pendingTimers(), 0u);
}
