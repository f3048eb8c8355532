/*
 * Checks the path of system audio from raw blocks to mono samples at 16 kHz. The first half feeds
 * a reducer directly with ramps, whose values are their own indices, so the output shows which
 * input frames were kept. The second half runs the capture on a fake source and follows samples
 * and stop notices through its two callbacks. Those tests start, stop and restart it in awkward
 * orders and expect no stream and no late sample to slip through.
 */
#include "dictation/SystemAudioCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "platform/fake/FakeSystemAudioSource.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

platform::SystemAudioBlock floats(const std::vector<float>& v, unsigned rate, unsigned channels) {
    // The bytes are a view of the vector, so it must outlive the use of the block; a temporary
    // argument lasts until the end of the full expression, which covers a direct call.
    return {rate, channels, true, std::as_bytes(std::span(v))};
}

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// Input frame indices that the reduction keeps, for a mono ramp (whose values are its indices).
std::vector<float> reduceInBlocks(unsigned rate, std::size_t frames,
                                  const std::vector<std::size_t>& blockSizes) {
    const auto input = ramp(frames);
    // One reducer serves all blocks, because its position within the step has to carry over from
    // one block to the next.
    MonoReducer reducer;
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < frames; ++i) {
        // The sizes are used in rotation, and the last block is cut to what is left.
        const auto n = std::min(blockSizes[i % blockSizes.size()], frames - at);
        std::vector<float> block(input.begin() + long(at), input.begin() + long(at + n));
        const auto got = reducer.monoSamples(floats(block, rate, 1));
        // A short block may hold no frame worth keeping, as with one-frame blocks at 48 kHz, so an
        // empty result is skipped and not treated as an error.
        if (got) out.insert(out.end(), got->begin(), got->end());
        at += n;
    }
    return out;
}

}  // namespace

TEST(MonoReducer, AveragesTheChannelsThenKeepsEveryThirdFrameAt48kHz) {
    MonoReducer reducer;
    // five stereo frames: (0,1) (2,3) (4,5) (6,7) (8,9) -> means 0.5, 2.5, 4.5, 6.5, 8.5
    const auto out = reducer.monoSamples(floats(ramp(10), 48000, 2));
    ASSERT_TRUE(out);
    EXPECT_THAT(*out, ElementsAre(0.5f, 6.5f));  // frames 0 and 3
}

TEST(MonoReducer, At44100HzKeepsTheFloorOfEachStep) {
    // The step is 44100 / 16000 = 2.75625, so the exact positions 0, 2.76, 5.51, 8.27 and 11.03
    // are cut to 0, 2, 5, 8 and 11.
    EXPECT_THAT(reduceInBlocks(44100, 12, {12}), ElementsAre(0, 2, 5, 8, 11));
}

// Each block has a single fault. In the last one two floats make 8 bytes, while a frame of four
// channels needs 16.
TEST(MonoReducer, IgnoresBlocksItCannotRead) {
    const std::vector<float> two{1, 2};
    const std::vector<std::pair<std::string, platform::SystemAudioBlock>> cases{
        {"integer samples", {48000, 1, false, std::as_bytes(std::span(two))}},
        {"no channels", {48000, 0, true, std::as_bytes(std::span(two))}},
        {"no rate", {0, 1, true, std::as_bytes(std::span(two))}},
        {"no data", {48000, 1, true, {}}},
        {"less than a frame", {48000, 4, true, std::as_bytes(std::span(two))}},
    };
    for (const auto& [name, block] : cases) {
        MonoReducer reducer;
        EXPECT_FALSE(reducer.monoSamples(block)) << name;
    }
}

TEST(MonoReducer, CarriesItsPhaseAcrossBlocksOfOddLengths) {
    // However the stream is cut into blocks, the kept frames are those of one long block: evenly
    // spaced, with no drift at the block borders.
    for (const unsigned rate : {48000u, 44100u, 22050u}) {
        const auto whole = reduceInBlocks(rate, 100000, {100000});
        EXPECT_EQ(reduceInBlocks(rate, 100000, {7, 5, 11, 1, 4799}), whole) << rate;
        EXPECT_EQ(reduceInBlocks(rate, 100000, {1}), whole) << rate;
        // The kept count is frames times 16000 / rate, rounded up because frame 0 is kept: at 48
        // kHz 33333.3 becomes 33334. The product of 1.6 billion still fits in 32 unsigned bits.
        EXPECT_EQ(whole.size(), (100000u * 16000 + rate - 1) / rate) << rate;
    }
}

// --- the capture ------------------------------------------------------------------------------------

namespace {

struct Capture : ::testing::Test {
    runtime::TestLoop loop;
    fake::FakeSystemAudioSource monitor;
    // Declared after the loop and the source it refers to, so it is destroyed before them.
    SystemAudioCapture capture{monitor, loop.pool()};
    std::vector<float> received;
    int stopped = 0;

    Capture() {
        // The span is copied at once into received, so nothing depends on how long the samples
        // behind it live.
        capture.onSamples = [this](std::span<const float> s) {
            received.insert(received.end(), s.begin(), s.end());
        };
        capture.onStopped = [this] { ++stopped; };
    }
};

}  // namespace

TEST_F(Capture, HandsOnReducedBlocksUntilStopped) {
    loop.run(capture.start());
    EXPECT_TRUE(capture.isCapturing());
    monitor.feed(ramp(9));
    EXPECT_THAT(received, ElementsAre(0, 3, 6));

    capture.stop();
    EXPECT_FALSE(capture.isCapturing());
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(monitor.captures.running(), 0u);
    // A device thread can deliver a block that was already under way when the stop came; the
    // capture must drop it.
    monitor.captures.feedLate(0, floats(ramp(9), 48000, 1));  // a block after the stop
    EXPECT_EQ(received.size(), 3u);
}

TEST_F(Capture, StartingAgainEndsTheRunningCaptureFirst) {
    loop.run(capture.start());
    // No stop in between: the second start has to close the first stream itself.
    loop.run(capture.start());
    EXPECT_EQ(monitor.captures.started(), 2u);
    EXPECT_EQ(monitor.captures.running(), 1u);
    monitor.feed(ramp(3));
    EXPECT_THAT(received, ElementsAre(0));  // once, not once per stream
    // each stream starts its own phase
    capture.stop();
}

TEST_F(Capture, AFailedStartStoresNothing) {
    monitor.startError = "No system audio monitor is available.";
    // The failure reaches the awaiting caller as an exception, and the capture must be left idle
    // so that it can be started again.
    EXPECT_THROW(loop.run(capture.start()), platform::AudioCaptureError);
    EXPECT_FALSE(capture.isCapturing());
}

TEST_F(Capture, AStopWhileStartingLeavesNoStreamBehind) {
    // The stop arrives on the main thread while the start still waits for the device.
    monitor.whileStarting = [this] { capture.stop(); };
    // The start may not complete as if nothing had happened: it ends as cancelled, and the stream
    // that was being opened must be closed as well.
    EXPECT_THROW(loop.run(capture.start()), runtime::Cancelled);
    EXPECT_FALSE(capture.isCapturing());
    EXPECT_EQ(monitor.captures.running(), 0u);
    // At least one notice is required; the stop and the abandoned start may each give one.
    EXPECT_GE(stopped, 1);
}
