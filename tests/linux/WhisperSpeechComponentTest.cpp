// The Linux speech component over the Whisper engine, with a tiny model installed as the download
// manager lays out the turbo variant, driven through the core's WhisperEngine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/AppFolders.hpp"
#include "dictation/AsyncDeadline.hpp"
#include "dictation/TemporaryFiles.hpp"
#include "dictation/WhisperEngine.hpp"
#include "models/ModelCatalog.hpp"
#include "platform/fake/FakeSpeechToolkit.hpp"
#include "platform/linux/WhisperSpeechComponent.hpp"
#include "runtime/Spawn.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"
#include "tests/support/InstalledTinyWhisper.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using namespace std::chrono_literals;

namespace {

// The tiny model says this phrase whatever it hears, so the tests compare the text exactly without
// depending on real recognition.
const std::string phrase = "Hello from the tiny model.";

// The model is installed once for the whole suite in a shared temporary home, while the notices
// and the machine are new for each test. Tests may add files to that home but must leave the turbo
// model in place for the others.
struct WhisperSpeech : ::testing::Test {
    static void SetUpTestSuite() {
        home_ = new test::TempHome;
        test::installTinyWhisper(folders::models(), phrase);
    }
    static void TearDownTestSuite() { delete home_; }

    // Takes the folders from installedWhisperModel, the same function the router tests pass in, so
    // a direct load and a load through the engine look in the same place. It needs the home made
    // by SetUpTestSuite.
    static platform::PipelineConfiguration configuration() {
        const auto location = installedWhisperModel({{std::string(ModelCatalog::turboVariant)},
                                                     std::string(ModelCatalog::turboVariant)});
        platform::PipelineConfiguration c;
        c.model = location.variant;
        c.downloadBase = location.downloadBase;
        c.modelFolder = location.modelFolder;
        c.load = true;
        return c;
    }

    static inline test::TempHome* home_ = nullptr;
    std::vector<std::string> notices;
    // A machine with the vector units and 16 GiB of memory (16 shifted left by 30 bits), enough
    // for the turbo variant.
    linux_::SpeechMachine machine{true, 16ull << 30};
};

// Hands the pipeline out through a reference, so the spawned task itself has no result. Both
// arguments are references held across the wait, so they must outlive the task.
runtime::Task<> loadInto(platform::SpeechComponent& component, std::unique_ptr<platform::SpeechPipeline>& pipeline) {
    pipeline = co_await component.createPipeline(WhisperSpeech::configuration());
}

}  // namespace

// The turbo variant where it runs; with less memory the compact one, which the catalogue then
// prefers; nothing without the vector units.
TEST_F(WhisperSpeech, RecommendsTheTurboVariantWhereItRunsAndTheCompactOneWithLessMemory) {
    struct Case {
        linux_::SpeechMachine machine;
        std::vector<std::string> supported;
        std::string defaultVariant;
        std::string preferred;
    };
    const std::string turbo(ModelCatalog::turboVariant);
    const std::string compact(ModelCatalog::compactVariant);
    // Without the vector units the supported list is empty, yet the default stays turbo, so the
    // catalogue still has a variant to name. With 2 GiB the turbo variant leaves the list and the
    // compact one becomes both default and preference.
    for (const auto& c : std::vector<Case>{{{true, 16ull << 30}, {turbo, compact}, turbo, turbo},
                                           {{false, 16ull << 30}, {}, turbo, turbo},
                                           {{true, 2ull << 30}, {compact}, compact, compact}}) {
        runtime::TestLoop loop;
        // The machine is passed as a function, which lets each case pretend to be another
        // computer; the empty function in front of it means that nobody listens to the notices.
        linux_::WhisperSpeechComponent component(loop.pool(), 2, {}, [&] { return c.machine; });
        const auto r = component.recommendedModels();
        EXPECT_EQ(r.supported, c.supported);
        EXPECT_EQ(r.defaultVariant, c.defaultVariant);
        fake::FakeSpeechToolkit toolkit;
        EXPECT_EQ(ModelCatalog([&] { return component.recommendedModels(); }, toolkit).preferredWhisperVariant(), c.preferred);
    }
}

// The installed files count as the installed model, load, and say the model's phrase; what no
// role uses is told once per model folder.
TEST_F(WhisperSpeech, TheEngineTranscribesThroughTheInstalledModel) {
    runtime::TestLoop loop;
    linux_::WhisperSpeechComponent component(
        loop.pool(), 2, [&](const std::string& line) { notices.push_back(line); }, [&] { return machine; });
    fake::FakeSpeechToolkit toolkit;
    EXPECT_TRUE(ModelCatalog([&] { return component.recommendedModels(); }, toolkit).isInstalled(ModelID::whisper));

    SpeechRouter router(loop.pool(), component, installedWhisperModel, writeTemporaryWAV);
    // The speech says something other than the phrase, so a match proves that the text came from
    // the installed model.
    auto speech = engines::whisper::testing::spokenSamples("Testing one two three.");
    EXPECT_EQ(loop.run(router.whisper().transcribe(speech, std::nullopt, false, false)), phrase);
    // A language and the other two options are set this time; the pipeline loaded by the first
    // call serves this one too.
    EXPECT_EQ(loop.run(router.whisper().transcribe(speech, std::string("de"), true, true)), phrase);
    EXPECT_EQ(notices.size(), 2u);  // the encoder's and the decoder's unreferenced blobs, once
    EXPECT_EQ(notices.at(0), "AudioEncoder.mlmodelc: 2 blobs the program does not refer to (bytes: 256, 256)");

    loop.run(router.unload());
    // After the unload this request has to load the model again by itself.
    EXPECT_EQ(loop.run(router.whisper().transcribe(speech, std::nullopt, true, true)), phrase);
    // Still two: the second load of the same folder adds no notice, so what was told is remembered
    // beyond a single pipeline.
    EXPECT_EQ(notices.size(), 2u);
}

// Where the turbo variant does not run, the compact one, installed with its compressed weights,
// counts as the installed model and says the phrase.
TEST_F(WhisperSpeech, TheCompactVariantTranscribesWhereTheTurboOneDoesNotRun) {
    // Goes into the suite's shared home beside the turbo model. Both are then on disk, and only
    // the machine's memory decides which one is used.
    test::installTinyWhisper(folders::models(), phrase, ModelCatalog::compactVariant);
    runtime::TestLoop loop;
    const linux_::SpeechMachine small{true, 2ull << 30};
    linux_::WhisperSpeechComponent component(loop.pool(), 2, {}, [&] { return small; });
    fake::FakeSpeechToolkit toolkit;
    const ModelCatalog catalogue([&] { return component.recommendedModels(); }, toolkit);
    EXPECT_TRUE(catalogue.isInstalled(ModelID::whisper));
    EXPECT_EQ(catalogue.preferredWhisperVariant(), ModelCatalog::compactVariant);

    SpeechRouter router(loop.pool(), component, installedWhisperModel, writeTemporaryWAV);
    const auto speech = engines::whisper::testing::spokenSamples("Testing one two three.");
    EXPECT_EQ(loop.run(router.whisper().transcribe(speech, std::nullopt, false, false)), phrase);
}

TEST_F(WhisperSpeech, LoadFailuresNameTheFileAndTheFault) {
    runtime::TestLoop loop;
    linux_::WhisperSpeechComponent component(loop.pool(), 2, {}, [&] { return machine; });
    auto missing = configuration();
    // A sibling of the installed folder that was never created; the rest of the configuration
    // stays valid, so the folder alone causes the failure.
    missing.modelFolder = missing.modelFolder.parent_path() / "openai_whisper-elsewhere";
    try {
        loop.run(component.createPipeline(missing));
        ADD_FAILURE() << "a missing model loaded";
    } catch (const platform::SpeechComponentError& e) {
        // The message gives the file relative to the model folder, which tells the user what is
        // missing without the whole path.
        EXPECT_EQ(std::string(e.what()),
                  "The speech model cannot be used: MelSpectrogram.mlmodelc/model.mil: missing or unreadable");
    }

    // The configuration is complete and its files are installed, so only the missing vector units
    // can make this load fail.
    linux_::WhisperSpeechComponent older(loop.pool(), 2, {}, [] { return linux_::SpeechMachine{false, 16ull << 30}; });
    EXPECT_THROW(loop.run(older.createPipeline(configuration())), platform::SpeechComponentError);
}

TEST_F(WhisperSpeech, ARecordingThatIsNoWavFileFailsClearly) {
    runtime::TestLoop loop;
    linux_::WhisperSpeechComponent component(loop.pool(), 2, {}, [&] { return machine; });
    auto pipeline = loop.run(component.createPipeline(configuration()));
    const TemporaryFile text(createTemporaryFile(".wav"));
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the pipeline opens the file. The name ends in .wav, so the content alone must give it
    // away.
    std::ofstream(text.path()) << "not audio";
    try {
        loop.run(pipeline->transcribe(text.path(), WhisperEngine::decodingSettings(std::nullopt, false, false)));
        ADD_FAILURE() << "text transcribed";
    } catch (const platform::SpeechComponentError& e) {
        // Only the file's name appears in the message, not its folder.
        EXPECT_EQ(std::string(e.what()), text.path().filename().string() + ": not a WAV file");
    }
}

// Cancelled before or while it runs, a transcription ends as cancelled, never with text.
TEST_F(WhisperSpeech, ACancelledTranscriptionEndsAsCancelled) {
    // Real worker threads are used here, so that the work can truly be under way when it is
    // cancelled. The pool is declared first and therefore destroyed last, after the component and
    // the pipeline that use it.
    runtime::ThreadPool pool(2);
    runtime::TestLoop loop;
    linux_::WhisperSpeechComponent component(pool, 2, {}, [&] { return machine; });
    std::unique_ptr<platform::SpeechPipeline> pipeline;
    auto load = runtime::spawn(loop, loadInto(component, pipeline));
    // The wait has a limit, so a load that hangs fails the test instead of blocking the suite.
    ASSERT_TRUE(loop.runUntil([&] { return load.isDone(); }, 60s));
    ASSERT_TRUE(pipeline);

    // 50 seconds of sound are more than one of Whisper's 30-second windows, which gives the
    // transcription enough work to be interrupted.
    const TemporaryFile wav(writeTemporaryWAV(std::vector<float>(16000 * 50, 0.01f), 16000));
    auto running = runtime::spawn(loop, pipeline->transcribe(wav.path(), WhisperEngine::decodingSettings(std::nullopt, false, false)));
    running.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return running.isDone(); }, 60s));
    // A finished task without an error would mean that the text was delivered despite the
    // cancellation; the error is then rethrown to check its type.
    ASSERT_TRUE(running.error());
    EXPECT_THROW(std::rethrow_exception(running.error()), runtime::Cancelled);
}
