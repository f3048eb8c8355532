#include "dictation/AudioRecorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "dictation/SystemAudioCapture.hpp"
#include "platform/fake/FakeAudioInput.hpp"
#include "platform/fake/FakeSystemAudioSource.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// n samples counting up from `first`: each block is recognisable wherever it lands.
std::vector<float> ramp(float first, std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Recorder : ::testing::Test {
    fake::FakeAudioInput mic;
    AudioRecorder recorder{mic};
};

}  // namespace

TEST_F(Recorder, DictationDuringAMeetingKeepsTheMeetingWhole) {
    const auto a = ramp(0, 2400), b = ramp(10000, 2400), c = ramp(20000, 2400);

    const auto meeting = recorder.start();
    mic.feed(a);
    const auto dictation = recorder.start();
    mic.feed(b);
    EXPECT_EQ(recorder.count(meeting), 4800u);
    EXPECT_EQ(recorder.count(dictation), 2400u);

    EXPECT_EQ(recorder.stop(dictation), b);
    EXPECT_TRUE(recorder.isRunning());  // the meeting still records
    mic.feed(c);
    EXPECT_EQ(recorder.stop(meeting), joined({a, b, c}));

    EXPECT_FALSE(recorder.isRunning());
    EXPECT_EQ(mic.captures.started(), 1u);  // one stream served both
    EXPECT_EQ(mic.captures.running(), 0u);
}

TEST_F(Recorder, AMeetingThatStartsDuringADictationOutlivesIt) {
    const auto a = ramp(0, 1000), b = ramp(5000, 1000), c = ramp(9000, 1000);
    const auto dictation = recorder.start();
    mic.feed(a);
    const auto meeting = recorder.start();
    mic.feed(b);
    EXPECT_EQ(recorder.stop(dictation), joined({a, b}));
    mic.feed(c);
    // What only the dictation needed is gone; the meeting's positions still count from its start.
    const auto meetingSoFar = joined({b, c});
    const auto snap = recorder.snapshot(meeting, 500);
    EXPECT_EQ(snap.start, 500u);
    EXPECT_EQ(snap.samples, std::vector<float>(meetingSoFar.begin() + 500, meetingSoFar.end()));
    EXPECT_EQ(recorder.stop(meeting), joined({b, c}));
}

TEST_F(Recorder, SnapshotCopiesOnlyWhatIsPending) {
    const auto session = recorder.start();
    mic.feed(ramp(0, 3000));
    const auto snap = recorder.snapshot(session, 1000);
    EXPECT_EQ(snap.start, 1000u);
    EXPECT_EQ(snap.end(), 3000u);
    EXPECT_EQ(snap.samples.front(), 1000.0f);

    const auto beyond = recorder.snapshot(session, 5000);
    EXPECT_EQ(beyond.start, 3000u);
    EXPECT_TRUE(beyond.samples.empty());
    EXPECT_EQ(recorder.snapshot(session).samples.size(), 3000u);
}

TEST_F(Recorder, StopHandsTheSamplesOverOnceAndAFreshStartBeginsEmpty) {
    const auto first = recorder.start();
    mic.feed(ramp(1, 100));
    EXPECT_EQ(recorder.stop(first).size(), 100u);
    EXPECT_TRUE(recorder.stop(first).empty());                 // already closed
    EXPECT_TRUE(recorder.stop(AudioRecorder::Session{}).empty());  // never opened

    const auto second = recorder.start();
    EXPECT_EQ(recorder.count(second), 0u);
    mic.feed(ramp(7, 10));
    EXPECT_THAT(recorder.stop(second), ElementsAreArray(ramp(7, 10)));
    EXPECT_EQ(mic.captures.started(), 2u);
    EXPECT_EQ(mic.captures.running(), 0u);
}

TEST_F(Recorder, BlocksOfAnEndedCaptureAreDropped) {
    std::vector<float> levels;
    recorder.setLevelHandler([&](float level) { levels.push_back(level); });
    const auto first = recorder.start();
    mic.feed(std::vector<float>{0.5f});
    recorder.stop(first);

    mic.captures.feedLate(0, std::vector<float>{0.9f});  // the old stream, after its stop
    const auto second = recorder.start();
    mic.captures.feedLate(0, std::vector<float>{0.9f});  // ... and while a new one runs
    mic.feed(std::vector<float>{0.25f});

    EXPECT_THAT(recorder.stop(second), ElementsAre(0.25f));
    EXPECT_THAT(levels, ElementsAre(0.5f, 0.25f));
}

TEST_F(Recorder, ReportsThePeakOfEveryBlockEvenAnEmptyOne) {
    std::vector<float> levels;
    recorder.setLevelHandler([&](float level) { levels.push_back(level); });
    const auto session = recorder.start();
    mic.feed(std::vector<float>{0.1f, -0.7f, 0.3f});
    mic.feed(std::vector<float>{});
    mic.feed(std::vector<float>{0.0f, 0.0f});
    EXPECT_THAT(levels, ElementsAre(0.7f, 0.0f, 0.0f));
    EXPECT_EQ(recorder.stop(session).size(), 5u);
}

TEST_F(Recorder, AFailedStartOpensNothing) {
    mic.startError = "No sound server answers.";
    EXPECT_THROW(
        {
            try {
                recorder.start();
            } catch (const platform::AudioCaptureError& e) {
                EXPECT_STREQ(e.what(), "No sound server answers.");
                throw;
            }
        },
        platform::AudioCaptureError);
    EXPECT_FALSE(recorder.isRunning());

    mic.startError.reset();
    const auto session = recorder.start();
    mic.feed(ramp(0, 5));
    EXPECT_EQ(recorder.stop(session).size(), 5u);
}

// --- mixing microphone and system audio onto one timeline ----------------------------------------

namespace {

std::vector<float> tone(double hz, double rate, std::size_t n, float amplitude,
                        std::size_t offset = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * double(i + offset) / rate));
    }
    return v;
}

struct Mixing : Recorder {
    runtime::TestLoop loop;
    fake::FakeSystemAudioSource monitor;
    SystemAudioCapture system{monitor, loop.pool()};

    Mixing() {
        system.onSamples = [this](std::span<const float> s) { recorder.appendSystemAudio(s); };
        system.onStopped = [this] { recorder.endSystemAudio(); };
    }
};

}  // namespace

TEST_F(Mixing, AMicToneAndASystemToneGiveOneTimelineOfTheirSum) {
    const auto session = recorder.start();
    loop.run(system.start());
    // 1.5 s: the microphone in blocks of 0.15 s at 16 kHz, the monitor in blocks of 0.1 s at
    // 48 kHz, arriving interleaved as two threads would deliver them.
    const auto micTone = tone(440, 16000, 24000, 0.25f);
    const auto sysTone48 = tone(1000, 48000, 72000, 0.5f);
    for (std::size_t m = 0, s = 0; m < micTone.size() || s < sysTone48.size();) {
        if (s < sysTone48.size()) {
            monitor.feed(std::span(sysTone48).subspan(s, 4800));
            s += 4800;
        }
        if (m < micTone.size()) {
            mic.feed(std::span(micTone).subspan(m, 2400));
            m += 2400;
        }
    }
    system.stop();
    const auto samples = recorder.stop(session);

    ASSERT_EQ(samples.size(), 24000u);  // 1.5 s of recording, not 3 s of appended blocks
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], micTone[i] + sysTone48[3 * i]) << "sample " << i;
    }
}

TEST_F(Mixing, SystemAudioJoinsWhereTheRecordingStands) {
    const auto session = recorder.start();
    mic.feed(std::vector<float>(1000, 1.0f));
    loop.run(system.start());
    monitor.feed(std::vector<float>(1500, 2.0f));  // 500 samples at 16 kHz
    EXPECT_EQ(recorder.count(session), 1000u);     // the microphone has not reached them yet
    mic.feed(std::vector<float>(1000, 1.0f));
    system.stop();
    monitor.feed(std::vector<float>(3000, 2.0f));  // after the stop: dropped

    const auto samples = recorder.stop(session);
    ASSERT_EQ(samples.size(), 2000u);
    EXPECT_EQ(samples[999], 1.0f);
    EXPECT_EQ(samples[1000], 3.0f);
    EXPECT_EQ(samples[1499], 3.0f);
    EXPECT_EQ(samples[1500], 1.0f);
}

TEST_F(Mixing, AStalledSourceHoldsTheRecordingBackByHalfASecondAtMost) {
    const auto session = recorder.start();
    loop.run(system.start());
    monitor.feed(std::vector<float>(300, 0.5f));  // then the monitor goes quiet for good
    mic.feed(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(recorder.count(session), 16000u - SampleTimeline::maxLag);

    // The stalled stream comes back: it goes on from where it was moved up to, never into what
    // readers have already seen.
    const auto seen = recorder.snapshot(session).samples;
    monitor.feed(std::vector<float>(300, 0.5f));
    const auto after = recorder.snapshot(session, 0).samples;
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), after.begin()));

    system.stop();  // a stopped capture no longer holds the recording back
    EXPECT_EQ(recorder.count(session), 16000u);
    recorder.stop(session);
}

TEST_F(Mixing, ACaptureStartedAgainGoesOnAfterWhatTheLastOneWrote) {
    const auto session = recorder.start();
    loop.run(system.start());
    monitor.feed(std::vector<float>(3000, 2.0f));  // 1000 samples, ahead of the microphone
    system.stop();
    loop.run(system.start());
    monitor.feed(std::vector<float>(3000, 2.0f));
    mic.feed(std::vector<float>(2500, 1.0f));
    system.stop();

    const auto samples = recorder.stop(session);
    ASSERT_EQ(samples.size(), 2500u);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 3.0f), 2000);  // never 5: 1 + 2 + 2
    EXPECT_EQ(samples[2000], 1.0f);
}

TEST_F(Mixing, SystemAudioWithoutASessionIsDropped) {
    loop.run(system.start());
    monitor.feed(std::vector<float>(4800, 1.0f));
    const auto session = recorder.start();
    mic.feed(std::vector<float>(100, 0.0f));
    EXPECT_THAT(recorder.stop(session), ::testing::Each(0.0f));
    system.stop();
}

// --- the sources' levels beside the mixed timeline -----------------------------------------------

TEST_F(Mixing, EachSessionKeepsTheLevelsOfBothSourcesFrameByFrame) {
    // The microphone at 0.5 for half a second, then silent; the computer at 0.25 from where it
    // joins (1000 samples in) for 6000 samples. Blocks of 1000 never line up with the frames.
    const auto meeting = recorder.start();
    mic.feed(std::vector<float>(1000, 0.5f));
    loop.run(system.start());
    std::optional<AudioRecorder::Session> dictation;
    SessionRecording dictated;
    for (int round = 1; round <= 15; ++round) {
        if (round <= 6) monitor.feed(std::vector<float>(3000, 0.25f));  // 1000 at 16 kHz
        mic.feed(std::vector<float>(1000, round < 8 ? 0.5f : 0.0f));
        if (round == 6) system.stop();
        if (round == 2) dictation = recorder.start();                       // at 3000
        if (round == 4) dictated = recorder.stopWithLevels(*dictation);     // at 5000
    }
    mic.feed(std::vector<float>(500, 0.0f));
    const auto recorded = recorder.stopWithLevels(meeting);

    ASSERT_EQ(recorded.samples.size(), 16500u);
    const float partly = 0.25f * std::sqrt(600.0f / 800.0f);  // 600 of a frame's 800 samples
    std::vector<float> micLevels(21, 0.0f), systemLevels(21, 0.0f);
    std::fill_n(micLevels.begin(), 10, 0.5f);
    systemLevels[1] = partly;
    std::fill(systemLevels.begin() + 2, systemLevels.begin() + 8, 0.25f);
    systemLevels[8] = partly;
    EXPECT_EQ(recorded.levels.frameDuration, 0.05f);
    EXPECT_THAT(recorded.levels.microphone, ElementsAreArray(micLevels));
    EXPECT_THAT(recorded.levels.systemAudio,
                ::testing::Pointwise(::testing::FloatNear(1e-6f), systemLevels));

    // The dictation's frames count from its own start; its last frame holds 400 samples.
    ASSERT_EQ(dictated.samples.size(), 2000u);
    EXPECT_THAT(dictated.levels.microphone, ElementsAre(0.5f, 0.5f, 0.5f));
    EXPECT_THAT(dictated.levels.systemAudio, ElementsAre(0.25f, 0.25f, 0.25f));
}

TEST_F(Mixing, ASessionWithoutSystemAudioHasNoTrackOfIt) {
    const auto session = recorder.start();
    mic.feed(std::vector<float>(1700, 0.1f));
    const auto recorded = recorder.stopWithLevels(session);
    EXPECT_EQ(recorded.levels.microphone.size(), 3u);
    EXPECT_TRUE(recorded.levels.systemAudio.empty());
    // a closed session gives nothing, levels included
    EXPECT_EQ(recorder.stopWithLevels(session).levels, platform::SourceLevels{});
}
