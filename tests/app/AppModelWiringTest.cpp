// What the model's initialiser wires between its components.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/AppHarness.hpp"

using namespace lark;
using lark::test::AppHarness;

// The expected level is the block's largest magnitude: of 0.1, -0.5 and 0.25 that is 0.5, the sign
// dropped.
TEST(AppModelWiring, TheMicrophoneLevelIsAssignedOnTheMainThread) {
    AppHarness h;
    auto session = h.app().recorder.start();
    std::thread capture([&] {
        const std::vector<float> block{0.1f, -0.5f, 0.25f};
        h.microphone.feed(block);
    });
    // Once joined, the feed is over, so a level still at 0 means that the new value waits on the
    // loop, not that the capture thread was late.
    capture.join();
    EXPECT_EQ(h.app().level.get(), 0.0f);  // only once the main thread runs
    h.loop.runUntilIdle();
    EXPECT_EQ(h.app().level.get(), 0.5f);
    h.app().recorder.stop(session);
}

TEST(AppModelWiring, SystemAudioIsMixedIntoTheRecordingUntilItsCaptureStops) {
    AppHarness h;
    auto& app = h.app();
    auto session = app.recorder.start();
    h.loop.run(app.systemAudio.start());
    // The 4800 samples become 1600 in the recording, as many as the silent microphone block holds.
    // Each mixed sample is then 0 + 0.5 = 0.5, from first to last.
    const std::vector<float> monitor(4800, 0.5f);  // 0.1 s at 48 kHz
    h.systemAudio.feed(monitor);
    const std::vector<float> silence(1600, 0.0f);
    h.microphone.feed(silence);
    ASSERT_EQ(app.recorder.count(session), 1600u);
    const auto mixed = app.recorder.snapshot(session);
    EXPECT_FLOAT_EQ(mixed.samples.front(), 0.5f);
    EXPECT_FLOAT_EQ(mixed.samples.back(), 0.5f);

    app.systemAudio.stop();  // the recording no longer waits for system audio
    // Nothing more is fed from the system side, yet the count grows from 1600 to 3200, and the
    // snapshot from 1600 on begins with the plain 0.25.
    const std::vector<float> voice(1600, 0.25f);
    h.microphone.feed(voice);
    EXPECT_EQ(app.recorder.count(session), 3200u);
    EXPECT_FLOAT_EQ(app.recorder.snapshot(session, 1600).samples.front(), 0.25f);
    app.recorder.stop(session);
}
