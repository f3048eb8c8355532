// Real files through the whole queue: made by the sound tools, decoded by FFmpeg on a real worker
// pool, handed to a scripted speech component as a WAV file, written back as text beside them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "dictation/FileTranscriptionQueue.hpp"
#include "dictation/TemporaryFiles.hpp"
#include "platform/fake/FakeLanguageModelRuntime.hpp"
#include "platform/fake/FakeSpeechComponent.hpp"
#include "platform/fake/FakeTokenizer.hpp"
#include "platform/linux/FfmpegMediaDecoder.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SoundFixtures.hpp"

using namespace lark;
namespace fs = std::filesystem;
using lark::testing::mustRun;
using ::testing::ElementsAre;

TEST(FileQueueEndToEnd, DroppedFolderBecomesTextFilesBesideItsRecordings) {
    lark::testing::ScratchFolder scratch;
    lark::testing::ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", scratch.path().string()};
    const auto speech = lark::testing::makeSpeech(scratch, "speech", "Hello from the file queue.");
    const auto folder = scratch / "Interviews";
    fs::create_directories(folder);
    const auto wav = speech.wav.string();
    mustRun({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", wav, "-c:a", "libmp3lame",
             (folder / "Talk.mp3").string()});
    mustRun({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=size=160x120:rate=10", "-i", wav, "-map", "0:v", "-map", "1:a", "-c:v",
             "mpeg4", "-c:a", "aac", "-shortest", (folder / "Talk.MOV").string()});
    test::put(folder / "Talk.txt", "my own notes");

    runtime::TestLoop loop;
    runtime::ThreadPool pool(2);
    linux_::FfmpegMediaDecoder decoder;
    fake::FakeSpeechComponent component{loop};
    component.reply("en", {{"Hello from the file queue.", -0.3f, 1.1f, 0.05f}});
    component.reply("en", {{"Hello from the video.", -0.3f, 1.1f, 0.05f}});
    SpeechRouter router{loop.pool(), component,
                        [&](const platform::DeviceRecommendation& r) {
                            return WhisperModelLocation{r.defaultVariant, scratch / "Whisper",
                                                        scratch / "Whisper" / r.defaultVariant};
                        },
                        writeTemporaryWAV};
    fake::FakeLanguageModelRuntime languageModels{loop};
    fake::FakeTokenizerLibrary tokenizers{loop};
    QwenPolisher polisher{loop.pool(), languageModels, tokenizers, scratch / "Qwen"};
    EngineLeases engines{router, polisher};
    FileTranscriptionQueue queue(loop, pool, decoder);

    queue.enqueue({folder}, engines, SpeechChoice::english);
    ASSERT_EQ(queue.jobs().get().size(), 2u);
    for (int step = 0; step < 100 && queue.isWorking().get(); ++step) {
        // Decoding runs on the pool's threads; the component's replies wait on the virtual clock.
        loop.runUntil([&] { return !queue.isWorking().get() || loop.pendingTimers() > 0; });
        loop.advanceToNextTimer();
    }
    loop.runUntilIdle();
    ASSERT_FALSE(queue.isWorking().get());

    for (const auto& job : queue.jobs().get()) {
        EXPECT_EQ(job.state, FileJobState::done()) << job.url << ": " << job.state.message();
    }
    // Both recordings reached the component whole, as 16 kHz mono 32-bit WAV files.
    ASSERT_EQ(component.calls.size(), 2u);
    for (const auto& call : component.calls) {
        const double seconds = double(call.fileBytes) / (16000 * sizeof(float));
        const double expected = double(speech.reference.size()) / 16000;
        EXPECT_NEAR(seconds, expected, 0.15) << call.audioFile;
        EXPECT_EQ(call.settings.language, "en");
        EXPECT_FALSE(fs::exists(call.audioFile));  // the temporary WAV is gone
    }
    // The user's own Talk.txt is kept; the two recordings of the same name get their own files.
    EXPECT_EQ(test::slurp(folder / "Talk.txt"), "my own notes");
    std::vector<std::string> transcripts{test::slurp(folder / "Talk 2.txt"),
                                         test::slurp(folder / "Talk 3.txt")};
    std::sort(transcripts.begin(), transcripts.end());
    EXPECT_THAT(transcripts, ElementsAre("Hello from the file queue.", "Hello from the video."));
    EXPECT_EQ(component.livePipelines, 0);
}
