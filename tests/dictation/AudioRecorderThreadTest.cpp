// The recorder with real threads: a capture thread and a system-audio thread append while the
// main thread opens, reads and closes sessions. Runs under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "dictation/AudioRecorder.hpp"
#include "dictation/SystemAudioCapture.hpp"
#include "platform/fake/FakeAudioInput.hpp"
#include "platform/fake/FakeSystemAudioSource.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;

TEST(RecorderThreads, FinalSamplesNeverChangeWhileSourcesAppend) {
    fake::FakeAudioInput mic;
    fake::FakeSystemAudioSource monitor;
    AudioRecorder recorder(mic);
    runtime::TestLoop loop;
    SystemAudioCapture system(monitor, loop.pool());
    system.onSamples = [&](std::span<const float> s) { recorder.appendSystemAudio(s); };
    system.onStopped = [&] { recorder.endSystemAudio(); };
    std::atomic<int> levels{0};
    recorder.setLevelHandler([&](float) { ++levels; });

    // The microphone writes 1s, the system audio 2s: every sample is 0 (a source moved up past a
    // gap), 1, 2 or 3. Each feeds a second of sound in small blocks.
    std::atomic<int> feeding{2};
    std::jthread micThread([&] {
        const std::vector<float> block(160, 1.0f);
        for (int i = 0; i < 100; ++i) {
            mic.feed(block);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        --feeding;
    });
    std::jthread systemThread([&] {
        const std::vector<float> block(480, 2.0f);
        for (int i = 0; i < 100; ++i) {
            monitor.feed(block);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        --feeding;
    });

    const auto meeting = recorder.start();
    std::vector<float> seen;  // what the meeting has read: final, so it never changes
    auto readMeeting = [&] {
        // Read again from a little before the end of what was seen: the part a late write
        // would touch.
        const auto from = seen.size() > 1000 ? seen.size() - 1000 : 0;
        const auto snap = recorder.snapshot(meeting, from);
        ASSERT_EQ(snap.start, from);
        ASSERT_GE(snap.end(), seen.size());
        ASSERT_TRUE(std::equal(seen.begin() + long(from), seen.end(), snap.samples.begin()));
        seen.insert(seen.end(), snap.samples.begin() + long(seen.size() - from),
                    snap.samples.end());
    };
    for (int round = 0; feeding > 0 || round < 40; ++round) {
        if (round % 20 == 0) loop.run(system.start());
        if (round % 20 == 10) system.stop();
        const auto dictation = recorder.start();
        readMeeting();
        std::this_thread::yield();
        const auto part = recorder.stop(dictation);
        for (const float s : part) ASSERT_TRUE(s == 0 || s == 1 || s == 2 || s == 3) << s;
        readMeeting();
    }
    micThread.join();
    systemThread.join();
    system.stop();
    const auto all = recorder.stop(meeting);
    ASSERT_GE(all.size(), seen.size());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), all.begin()));
    EXPECT_GT(levels.load(), 0);
    EXPECT_EQ(mic.captures.started(), 1u);  // the meeting kept one capture running throughout
    EXPECT_EQ(mic.captures.running(), 0u);
}

TEST(RecorderThreads, StoppingAndStartingWhileBlocksArrive) {
    fake::FakeAudioInput mic;
    AudioRecorder recorder(mic);
    std::jthread micThread([&](const std::stop_token& stop) {
        const std::vector<float> block(160, 0.5f);
        while (!stop.stop_requested()) {
            mic.feed(block);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 300; ++round) {
        const auto session = recorder.start();
        (void)recorder.count(session);
        const auto samples = recorder.stop(session);
        for (const float s : samples) ASSERT_EQ(s, 0.5f);
    }
    micThread.request_stop();
    micThread.join();
    EXPECT_EQ(mic.captures.started(), 300u);
    EXPECT_EQ(mic.captures.running(), 0u);
}
