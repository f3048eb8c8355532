/*
 * Builds artificial loudness tracks for the microphone and the computer's output and checks who is
 * said to have spoken when. The helpers turn spans in seconds and dBFS into linear amplitudes per
 * frame, and mix the playback into the microphone as an echo. The parameterized test runs each
 * meeting through the static timeline function and compares speakers and segments within a
 * tolerance. The plain tests at the end cover the localized speaker names, the asynchronous entry
 * point and input that cannot be used.
 */
#include "dictation/SourceLevelDiarizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "runtime/TestLoop.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;
using platform::DiarizationTimeline;
using platform::SourceLevels;

namespace {

// Length of one level value, so a second is 20 frames and the tracks below are indexed in these
// steps.
constexpr float frameSeconds = 0.05f;

// A stretch of one source's sound, in seconds, at a level in dBFS.
struct Span {
    double from, to;
    float db;
};

// Speech as the levels show it: every fifth frame a consonant 30 dB down, and a breath of 0.2 s
// (down to the floor) every two seconds.
float speechDb(float db, std::size_t inSpan, float floorDb) {
    // Forty frames are two seconds, and the last four of them are the 0.2 s breath. The dips keep
    // speech from being a flat tone, so a detector must bridge short gaps to give one segment.
    if (inSpan % 40 >= 36) return floorDb;
    return inSpan % 5 == 4 ? db - 30 : db;
}

// Level values are amplitudes, not powers, hence the division by 20: -20 dB becomes 0.1 and 0 dB
// becomes 1.
float amplitude(float db) { return std::pow(10.0f, db / 20); }

std::size_t frameAt(double seconds) {
    // Rounding matters because 0.05f is slightly more than 0.05: 3 s divided by it is just under
    // 60, and truncation would give frame 59.
    return static_cast<std::size_t>(std::lround(seconds / frameSeconds));
}

// A level track of `seconds`: the floor (none: digital silence), with speech in the spans.
std::vector<float> track(double seconds, const std::vector<Span>& spans,
                         std::optional<float> floorDb) {
    std::vector<float> levels(frameAt(seconds), floorDb ? amplitude(*floorDb) : 0.0f);
    for (const auto& span : spans) {
        // The second bound cuts off a span that reaches past the end of the track.
        for (auto f = frameAt(span.from); f < frameAt(span.to) && f < levels.size(); ++f) {
            const auto inSpan = f - frameAt(span.from);
            // Without a floor the breaths still need a level in dB, so -100 stands in for silence;
            // that is an amplitude of 0.00001 rather than zero.
            levels[f] = amplitude(speechDb(span.db, inSpan, floorDb.value_or(-100)));
        }
    }
    return levels;
}

// The microphone also hears the loudspeakers: what the computer played, `gainDb` down and
// `delayFrames` late, added to what it heard anyway.
void addEcho(std::vector<float>& mic, const std::vector<float>& played, float gainDb,
             std::size_t delayFrames) {
    const float gain = amplitude(gainDb);
    for (std::size_t f = delayFrames; f < mic.size() && f - delayFrames < played.size(); ++f) {
        const float echo = gain * played[f - delayFrames];
        // The two sounds are unrelated, so their powers add, not their amplitudes. A playback of
        // 0.1 at -12 dB arrives as about 0.025, which swamps a room at -70 dB but hardly changes
        // speech at -20 dB.
        mic[f] = std::sqrt(mic[f] * mic[f] + echo * echo);
    }
}

struct Expected {
    std::string name;
    std::vector<std::pair<double, double>> segments;  // seconds
};

// One meeting and what should be found in it. A speaker without speech is left out of the expected
// list rather than given an empty segment list.
struct LevelCase {
    const char* name;
    double seconds;
    std::vector<Span> user;    // into the microphone
    std::vector<Span> others;  // out of the computer
    std::optional<float> echoDb;  // the loudspeakers in the microphone, 0.1 s late
    std::vector<Expected> expected;
    float micFloorDb = -70;  // the room
    // False leaves the computer's track empty, which differs from a recorded but silent one: with
    // a silent track the microphone's speech is the user's, without a track nobody is named.
    bool systemAudioRecorded = true;
};

class TwoSources : public testing::TestWithParam<LevelCase> {};

TEST_P(TwoSources, TellTheUserFromTheCall) {
    const auto& c = GetParam();
    // The speaker names follow the locale, and the table holds the English ones.
    test::ScopedLocale english("en_US.UTF-8");
    SourceLevels levels;
    levels.frameDuration = frameSeconds;
    levels.microphone = track(c.seconds, c.user, c.micFloorDb);
    if (c.systemAudioRecorded) {
        levels.systemAudio = track(c.seconds, c.others, std::nullopt);
        // The echo is made from the finished playback track, so it must come after it. Two frames
        // are the 0.1 s delay.
        if (c.echoDb) addEcho(levels.microphone, levels.systemAudio, *c.echoDb, 2);
    }

    const auto timeline = SourceLevelDiarizer::timeline(levels);

    // Boundaries may move by the echo window and a frame.
    constexpr double tolerance = 0.3;
    // Fatal, because the loop below indexes the found speakers by the expected ones.
    ASSERT_EQ(timeline.speakers.size(), c.expected.size());
    for (std::size_t s = 0; s < c.expected.size(); ++s) {
        const auto& speaker = timeline.speakers[s];
        const auto& expected = c.expected[s];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(speaker.name, expected.name);
        ASSERT_EQ(speaker.segments.size(), expected.segments.size());
        for (std::size_t i = 0; i < expected.segments.size(); ++i) {
            const auto& segment = speaker.segments[i];
            // The index belongs to the role and not to the position: when the others are the only
            // speakers they stand first in the list and still carry index 1.
            EXPECT_EQ(segment.speakerIndex, expected.name == "Me" ? 0 : 1);
            EXPECT_EQ(segment.frameDuration, frameSeconds);
            EXPECT_TRUE(segment.isFinalized);
            EXPECT_NEAR(segment.startFrame * frameSeconds, expected.segments[i].first, tolerance);
            EXPECT_NEAR(segment.endFrame * frameSeconds, expected.segments[i].second, tolerance);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meetings, TwoSources,
    testing::Values(
        LevelCase{"AlternatingTurns", 8, {{0, 3, -20}, {6, 8, -20}}, {{3, 6, -20}}, std::nullopt,
                  {{"Me", {{0, 3}, {6, 8}}}, {"Others", {{3, 6}}}}},
        LevelCase{"TheLoudspeakersEchoIsNotTheUser", 6, {}, {{0.5, 5, -20}}, -12.0f,
                  {{"Others", {{0.5, 5}}}}},
        LevelCase{"EvenAnEchoAsLoudAsThePlaybackIsNotTheUser", 6, {}, {{0.5, 5, -20}}, 0.0f,
                  {{"Others", {{0.5, 5}}}}},
        LevelCase{"TheUserAnswersAfterTheEcho", 8, {{4.5, 8, -20}}, {{0, 4, -20}}, -12.0f,
                  {{"Me", {{4.5, 8}}}, {"Others", {{0, 4}}}}},
        // The quiet call shows between the user's syllables: both spoke from 3 s to 6 s.
        LevelCase{"OverlapKeepsTheUserWhenTheMicrophoneIsClearlyLouder", 8, {{0, 6, -15}},
                  {{3, 8, -30}}, -12.0f, {{"Me", {{0, 6}}}, {"Others", {{3, 8}}}}},
        LevelCase{"OverlapGoesToTheOthersWhenTheCallIsAsLoud", 8, {{0, 6, -25}}, {{3, 8, -20}},
                  -12.0f, {{"Me", {{0, 3}}}, {"Others", {{3, 8}}}}},
        LevelCase{"LongSilencesBelongToNoOne", 63, {{0, 1, -20}}, {{61, 62.5, -20}}, -12.0f,
                  {{"Me", {{0, 1}}}, {"Others", {{61, 62.5}}}}},
        LevelCase{"ANoisyRoomIsNoSpeech", 20, {{5, 8, -20}}, {}, std::nullopt,
                  {{"Me", {{5, 8}}}}, -45.0f},
        LevelCase{"AMeetingOfNineTenthsOfASecond", 0.9, {{0.2, 0.9, -20}}, {}, std::nullopt,
                  {{"Me", {{0.2, 0.9}}}}},
        LevelCase{"AStrayFrameIsNoSpeech", 6, {{3, 3.05, -20}}, {}, std::nullopt, {}},
        LevelCase{"NobodySpoke", 30, {}, {}, -12.0f, {}},
        LevelCase{"TheMicrophoneAloneTellsNoOneApart", 8, {{0, 8, -20}}, {}, std::nullopt, {},
                  -70.0f, /*systemAudioRecorded=*/false}),
    [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

TEST(SourceLevelDiarizer, NamesTheSpeakersInTheUsersLanguage) {
    SourceLevels levels;
    // The turns do not overlap, so both speakers are certain to appear and just the names are in
    // question.
    levels.microphone = track(4, {{0, 2, -20}}, -70.0f);
    levels.systemAudio = track(4, {{2, 4, -20}}, std::nullopt);
    {
        test::ScopedLocale german("de_DE.UTF-8");
        const auto timeline = SourceLevelDiarizer::timeline(levels);
        ASSERT_EQ(timeline.speakers.size(), 2u);
        EXPECT_EQ(timeline.speakers[0].name, "Ich");
        EXPECT_EQ(timeline.speakers[1].name, "Andere");
    }
    test::ScopedLocale english("en_US.UTF-8");
    runtime::TestLoop loop;
    SourceLevelDiarizer diarizer;
    // The first argument is empty, so the result has to come from the levels alone, as in the
    // static call.
    const auto timeline = loop.run(diarizer.process({}, 16000, levels));
    ASSERT_EQ(timeline.speakers.size(), 2u);
    EXPECT_EQ(timeline.speakers[0].name, "Me");
    EXPECT_EQ(timeline.speakers[1].name, "Others");
}

TEST(SourceLevelDiarizer, LevelsItCannotReadFindNoOne) {
    SourceLevels levels;
    // Not-a-number and infinity make comparisons and sums unreliable, so they must neither crash
    // the function nor produce a speaker here.
    levels.microphone = {0.1f, NAN, INFINITY, 0.1f};
    levels.systemAudio = {0.0f};  // shorter than the other track
    levels.frameDuration = 0;     // no frame length
    EXPECT_TRUE(SourceLevelDiarizer::timeline(levels).speakers.empty());
    levels.frameDuration = frameSeconds;
    // With a usable frame length the bad values and unequal track lengths are really reached; no
    // particular result is asked for, just that nothing is thrown.
    EXPECT_NO_THROW(SourceLevelDiarizer::timeline(levels));
}

}  // namespace
