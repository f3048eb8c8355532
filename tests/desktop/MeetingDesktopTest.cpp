// A meeting of the application model against the real PulseAudio server that scripts/test
// starts: a voice plays into the virtual microphone while the computer plays another, and the
// meeting's recording holds both on one timeline. Speech recognition, speakers and notes are
// scripted; time for the chunk loop is the test's virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/AppModel.hpp"
#include "platform/fake/FakeHttpClient.hpp"
#include "platform/fake/FakeLanguageModelRuntime.hpp"
#include "platform/fake/FakeLoginItem.hpp"
#include "platform/fake/FakePermissions.hpp"
#include "platform/fake/FakeProcessLauncher.hpp"
#include "platform/fake/FakeSpeechComponent.hpp"
#include "platform/fake/FakeSpeechToolkit.hpp"
#include "platform/fake/FakeTokenizer.hpp"
#include "platform/fake/FakeUrlOpener.hpp"
#include "platform/fake/FakeWindowSystem.hpp"
#include "platform/fake/FakeWorkspace.hpp"
#include "platform/linux/PulseAudioInput.hpp"
#include "platform/linux/PulseSystemAudioSource.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/FakeSurfaces.hpp"
#include "tests/support/SoundFixtures.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using lark::testing::bestMatch;
using lark::testing::Child;
using test::AppHarness;

namespace {

struct RealSoundMeeting : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
            << "no PulseAudio server: run through scripts/test or source the services' env.sh";
        AppHarness::writeSettings({{"setupCompleted", true}, {"systemAudioInMeetings", true},
                                   {"polishEnabled", false}});
        AppHarness::installModel(ModelID::whisper);
        permissions.screenCapture = true;
        model = std::make_unique<AppModel>(
            runtime::Runtime{loop, loop.pool(), loop},
            platform::Platform{workspace, permissions, loginItem, urlOpener, windows, microphone,
                               systemAudio, http, processes, speechComponent, speechToolkit,
                               languageModels, tokenizers},
            Surfaces{overlay, palette}, "https://hub.test/");
    }
    void TearDown() override {
        model.reset();
        loop.runUntilIdle();
    }

    test::TempHome home;
    runtime::TestLoop loop;
    fake::FakeWorkspace workspace;
    fake::FakePermissions permissions;
    fake::FakeLoginItem loginItem;
    fake::FakeUrlOpener urlOpener;
    fake::FakeWindowSystem windows;
    linux_::PulseAudioInput microphone;
    linux_::PulseSystemAudioSource systemAudio;
    fake::FakeHttpClient http;
    fake::FakeProcessLauncher processes;
    fake::FakeSpeechComponent speechComponent{loop};
    fake::FakeSpeechToolkit speechToolkit{loop};
    fake::FakeLanguageModelRuntime languageModels{loop};
    fake::FakeTokenizerLibrary tokenizers{loop};
    test::FakeOverlayPanel overlay;
    test::FakeCommandPalette palette;
    std::unique_ptr<AppModel> model;
};

}  // namespace

TEST_F(RealSoundMeeting, RecordsTheMicrophoneAndTheComputersSoundIntoTheTranscript) {
    lark::testing::ScratchFolder folder;
    const auto voice = lark::testing::makeSpeech(
        folder, "voice", "The quarterly numbers look good and the launch stays on schedule.");
    const auto computer = lark::testing::makeSpeech(
        folder, "computer", "Seven purple elephants danced quietly across the frozen river.",
        "en+f3");
    speechComponent.reply("en", {{"The numbers look good.", -0.1f, 1.0f, 0.1f}});

    const auto began = std::chrono::steady_clock::now();
    loop.run(model->startMeeting());
    ASSERT_EQ(model->meetingStatus.get(), "Listening");
    ASSERT_TRUE(systemAudio.available());
    {
        Child mic(std::vector<std::string>{"paplay", "--device=mic_feed", voice.wav.string()});
        Child speakers(std::vector<std::string>{"paplay", computer.wav.string()});
        ASSERT_EQ(mic.wait(), 0);
        ASSERT_EQ(speakers.wait(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    loop.advance(runtime::seconds(8));  // the first pass: everything recorded so far
    ASSERT_EQ(model->meetingChunks.get().size(), 1u);
    loop.run(model->stopMeeting());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // one recording as long as the meeting, holding both voices
    ASSERT_EQ(speechToolkit.processed.size(), 1u);
    const auto& recording = speechToolkit.lastRecording;
    EXPECT_NEAR(double(recording.size()) / 16000, elapsed, 0.7);
    constexpr long maxDelay = 2 * 16000;
    EXPECT_GE(bestMatch(voice.reference, recording, 0, maxDelay).correlation, 0.45);
    EXPECT_GE(bestMatch(computer.reference, recording, 0, maxDelay).correlation, 0.45);

    const auto& chunk = model->meetingChunks.get().at(0);
    EXPECT_EQ(chunk.start, 0);
    EXPECT_NEAR(chunk.end, elapsed, 0.7);
    EXPECT_EQ(model->meetingStatus.get(), "Done");
    ASSERT_EQ(model->history.entries().get().size(), 1u);
    EXPECT_EQ(model->history.entries().get().front().raw, "The numbers look good.");
}
