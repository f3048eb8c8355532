// A meeting of the application model against the real PulseAudio server that scripts/test
// starts: a voice plays into the virtual microphone while the computer plays another, and the
// meeting's recording holds both on one timeline; the speakers come from the two sources' levels.
// Speech recognition and notes are scripted; time for the chunk loop is the test's virtual
// clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dictation/SourceLevelDiarizer.hpp"
#include "platform/linux/PulseAudioInput.hpp"
#include "platform/linux/PulseSystemAudioSource.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/SoundFixtures.hpp"

using namespace lark;
using lark::testing::bestMatch;
using lark::testing::Child;
using test::AppHarness;

namespace {

struct RealSoundMeeting : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
            << "no PulseAudio server: run through scripts/test or source the services' env.sh";
    }

    // The environment is changed before the sound sources exist: their threads read it as they
    // connect, and a variable added beside a reader may free the table under it. The harness's
    // own home then only replaces the values this one added.
    test::ScopedLocale english{"en_US.UTF-8"};
    test::TempHome home;
    linux_::PulseAudioInput microphone;
    linux_::PulseSystemAudioSource systemAudio;
    AppHarness h{[this](AppHarness& harness) {
        AppHarness::writeSettings({{"setupCompleted", true},
                                   {"systemAudioInMeetings", true},
                                   {"polishEnabled", false}});
        AppHarness::installModel(ModelID::whisper);
        harness.permissions.screenCapture = true;
        harness.soundInput = &microphone;
        harness.soundOutput = &systemAudio;
    }};
    AppModel& model = h.app();
    runtime::TestLoop& loop = h.loop;
    // the user's voice, and the other side of the call
    lark::testing::ScratchFolder folder;
    const lark::testing::Speech voice = lark::testing::makeSpeech(
        folder, "voice", "The quarterly numbers look good and the launch stays on schedule.");
    const lark::testing::Speech computer = lark::testing::makeSpeech(
        folder, "computer", "Seven purple elephants danced quietly across the frozen river.",
        "en+f3");
};

}  // namespace

TEST_F(RealSoundMeeting, RecordsTheMicrophoneAndTheComputersSoundIntoTheTranscript) {
    h.speechComponent.reply("en", {{"The numbers look good.", -0.1f, 1.0f, 0.1f}});

    const auto began = std::chrono::steady_clock::now();
    loop.run(model.startMeeting());
    ASSERT_EQ(model.meetingStatus.get(), "Listening");
    ASSERT_TRUE(systemAudio.available());
    {
        Child mic(std::vector<std::string>{"paplay", "--device=mic_feed", voice.wav.string()});
        Child speakers(std::vector<std::string>{"paplay", computer.wav.string()});
        ASSERT_EQ(mic.wait(), 0);
        ASSERT_EQ(speakers.wait(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    loop.advance(runtime::seconds(8));  // the first pass: everything recorded so far
    ASSERT_EQ(model.meetingChunks.get().size(), 1u);
    loop.run(model.stopMeeting());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // one recording as long as the meeting, holding both voices
    ASSERT_EQ(h.speechToolkit.processed.size(), 1u);
    const auto& recording = h.speechToolkit.lastRecording;
    EXPECT_NEAR(double(recording.size()) / 16000, elapsed, 0.7);
    constexpr long maxDelay = 2 * 16000;
    EXPECT_GE(bestMatch(voice.reference, recording, 0, maxDelay).correlation, 0.45);
    EXPECT_GE(bestMatch(computer.reference, recording, 0, maxDelay).correlation, 0.45);

    const auto& chunk = model.meetingChunks.get().at(0);
    EXPECT_EQ(chunk.start, 0);
    EXPECT_NEAR(chunk.end, elapsed, 0.7);
    EXPECT_EQ(model.meetingStatus.get(), "Done");
    ASSERT_EQ(model.history.entries().get().size(), 1u);
    EXPECT_EQ(model.history.entries().get().front().raw, "The numbers look good.");
}

// The user speaks, then the computer plays the answer: the chunk of each is labelled by its side.
TEST_F(RealSoundMeeting, LabelsEachChunkByTheSourceThatSpokeInIt) {
    h.speechToolkit.diarizer = std::make_shared<SourceLevelDiarizer>();
    h.speechComponent.reply("en", {{"The numbers look good.", -0.1f, 1.0f, 0.1f}});
    h.speechComponent.reply("en", {{"Seven purple elephants.", -0.1f, 1.0f, 0.1f}});

    loop.run(model.startMeeting());
    ASSERT_EQ(model.meetingStatus.get(), "Listening");
    const auto play = [this](std::vector<std::string> command) {
        ASSERT_EQ(lark::testing::Child(command).wait(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        loop.advance(runtime::seconds(9));  // a pass: what was recorded since the last one
    };
    play({"paplay", "--device=mic_feed", voice.wav.string()});
    ASSERT_EQ(model.meetingChunks.get().size(), 1u);
    play({"paplay", computer.wav.string()});
    ASSERT_EQ(model.meetingChunks.get().size(), 2u);
    loop.run(model.stopMeeting());

    ASSERT_EQ(h.speechToolkit.lastLevels.systemAudio.size(),
              h.speechToolkit.lastLevels.microphone.size());
    EXPECT_EQ(model.meetingChunks.get().at(0).speaker, "Me");
    EXPECT_EQ(model.meetingChunks.get().at(1).speaker, "Others");
    EXPECT_EQ(model.meetingStatus.get(), "Done");
    ASSERT_EQ(model.history.entries().get().size(), 1u);
    EXPECT_EQ(model.history.entries().get().front().raw,
              "Me: The numbers look good.\nOthers: Seven purple elephants.");
}
