// The recorder and the system-audio capture against a real PulseAudio server: scripts/test starts
// one with a virtual microphone (fed through the "mic_feed" sink) and a default sink whose monitor
// is the system audio. Each test plays speech into one or both and measures how well the
// recording matches it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dictation/AudioRecorder.hpp"
#include "dictation/SystemAudioCapture.hpp"
#include "platform/linux/PulseAudioInput.hpp"
#include "platform/linux/PulseSystemAudioSource.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/SoundFixtures.hpp"

using namespace lark;
using lark::testing::bestMatch;
using lark::testing::Match;
using lark::testing::Child;
using Clock = std::chrono::steady_clock;

namespace {

struct Sounds {
    lark::testing::ScratchFolder folder;
    lark::testing::Speech first = lark::testing::makeSpeech(
        folder, "first", "The quarterly numbers look good and the launch stays on schedule.");
    lark::testing::Speech second = lark::testing::makeSpeech(
        folder, "second", "Seven purple elephants danced quietly across the frozen river.",
        "en+f3");
};

Sounds& sounds() {
    static Sounds s;
    return s;
}

std::vector<std::string> play(const lark::testing::Speech& speech, const char* sink = nullptr) {
    std::vector<std::string> args{"paplay"};
    if (sink) args.push_back(std::string("--device=") + sink);
    args.push_back(speech.wav.string());
    return args;
}

struct Desktop : ::testing::Test {
    void SetUp() override {
        // The services belong to the test run: their absence is a failure, not a skip.
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
            << "no PulseAudio server: run through scripts/test or source the services' env.sh";
    }

    // Lets the capture run on until it has taken in what was played, and a little more.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

    static double seconds(Clock::duration d) {
        return std::chrono::duration<double>(d).count();
    }

    linux_::PulseAudioInput mic;
    AudioRecorder recorder{mic};
};

constexpr long maxDelay = 2 * 16000;  // how late the speech may begin in a recording

}  // namespace

TEST_F(Desktop, RecordsTheMicrophoneAsSixteenKilohertzMono) {
    std::atomic<float> loudest{0};
    recorder.setLevelHandler([&](float level) {
        if (level > loudest) loudest = level;
    });
    ASSERT_TRUE(mic.available());
    // A real sound server on a busy machine can start the playback late: one more try before
    // the recording counts as wrong.
    std::vector<float> samples;
    double elapsed = 0;
    Match match{-2, 0};
    for (int attempt = 0; attempt < 2 && match.correlation < 0.9; ++attempt) {
        const auto began = Clock::now();
        const auto session = recorder.start();
        ASSERT_EQ(Child(play(sounds().first, "mic_feed")).wait(), 0);
        settle();
        samples = recorder.stop(session);
        elapsed = seconds(Clock::now() - began);
        match = bestMatch(sounds().first.reference, samples, 0, maxDelay);
    }

    // A second of recording is a second of samples.
    EXPECT_NEAR(double(samples.size()) / 16000, elapsed, 0.5);
    EXPECT_GE(match.correlation, 0.9) << "at lag " << match.lag;
    EXPECT_GT(loudest.load(), 0.05f);
}

TEST_F(Desktop, RecordsWhatTheComputerPlays) {
    linux_::PulseSystemAudioSource monitor;
    ASSERT_TRUE(monitor.available());
    runtime::TestLoop loop;
    SystemAudioCapture system(monitor, loop.pool());
    system.onSamples = [this](std::span<const float> s) { recorder.appendSystemAudio(s); };
    system.onStopped = [this] { recorder.endSystemAudio(); };

    const auto session = recorder.start();
    loop.run(system.start());
    ASSERT_EQ(Child(play(sounds().first)).wait(), 0);
    settle();
    system.stop();
    const auto samples = recorder.stop(session);

    const auto match = bestMatch(sounds().first.reference, samples, 0, maxDelay);
    EXPECT_GE(match.correlation, 0.9) << "at lag " << match.lag;
}

TEST_F(Desktop, AMeetingMixesMicrophoneAndSystemAudioOnOneTimeline) {
    linux_::PulseSystemAudioSource monitor;
    runtime::TestLoop loop;
    SystemAudioCapture system(monitor, loop.pool());
    system.onSamples = [this](std::span<const float> s) { recorder.appendSystemAudio(s); };
    system.onStopped = [this] { recorder.endSystemAudio(); };

    const auto began = Clock::now();
    const auto meeting = recorder.start();
    loop.run(system.start());
    std::vector<float> dictated;
    {
        Child voice(play(sounds().first, "mic_feed"));
        Child computer(play(sounds().second));
        // A dictation in the middle of the meeting takes its own samples and leaves the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto dictation = recorder.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        dictated = recorder.stop(dictation);
        ASSERT_EQ(voice.wait(), 0);
        ASSERT_EQ(computer.wait(), 0);
    }
    settle();
    system.stop();
    const auto samples = recorder.stop(meeting);
    const double elapsed = seconds(Clock::now() - began);

    // Both sources in one recording as long as the meeting, not one after the other.
    EXPECT_NEAR(double(samples.size()) / 16000, elapsed, 0.5);
    EXPECT_GE(bestMatch(sounds().first.reference, samples, 0, maxDelay).correlation, 0.45);
    EXPECT_GE(bestMatch(sounds().second.reference, samples, 0, maxDelay).correlation, 0.45);
    EXPECT_NEAR(double(dictated.size()) / 16000, 1.0, 0.3);
}
