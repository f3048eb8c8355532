// Without a sound server the PulseAudio adapters fail loudly and at once: the recorder never runs
// silently collecting nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dictation/AudioRecorder.hpp"
#include "platform/linux/PulseAudioInput.hpp"
#include "platform/linux/PulseSystemAudioSource.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SoundFixtures.hpp"

using namespace lark;

namespace {

// Points the client library at a socket where no server listens.
struct NoServer : ::testing::Test {
    lark::testing::ScratchFolder folder;
    lark::testing::ScopedEnvironment server{"PULSE_SERVER", "unix:" + (folder / "nothing").string()};
};

}  // namespace

TEST_F(NoServer, StartingTheMicrophoneFailsWithAClearError) {
    linux_::PulseAudioInput mic;
    EXPECT_FALSE(mic.available());
    AudioRecorder recorder(mic);
    const auto began = std::chrono::steady_clock::now();
    try {
        recorder.start();
        ADD_FAILURE() << "the recorder started without a server";
    } catch (const platform::AudioCaptureError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("No sound server answers")) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_FALSE(recorder.isRunning());
}

TEST_F(NoServer, ThereIsNoSystemAudio) {
    linux_::PulseSystemAudioSource monitor;
    EXPECT_FALSE(monitor.available());
    EXPECT_THROW(monitor.start([](const platform::SystemAudioBlock&) {}),
                 platform::AudioCaptureError);
}
