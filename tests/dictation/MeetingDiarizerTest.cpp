/*
 * Tests how transcript chunks get their speaker labels. labelled() is called directly with
 * hand-made timelines to pin down how a speaker is chosen. The fixture then follows the
 * asynchronous path: prepare() has to succeed first, after which assignSpeakers() hands the
 * recording to the fake toolkit and labels the chunks from the resulting timeline. The toolkit's
 * offline switch is shared by overlapping preparations, so its values are followed as well.
 * Latencies pass on the test loop's clock and cost no real time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/MeetingDiarizer.hpp"
#include "platform/fake/FakeSpeechToolkit.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;
using namespace lark::runtime;
using fake::FakeSpeechToolkit;
using platform::DiarizationTimeline;
using platform::DiarizedSpeaker;
using platform::SpeakerSegment;

namespace {

// Each chunk gets a random id, so comparing whole chunks also shows that the id was kept.
TranscriptChunk chunk(double start, double end, std::optional<std::string> speaker = {}) {
    return TranscriptChunk{Uuid::random(), start, end, "text", std::move(speaker)};
}

// A finalised segment from `start` to `end` seconds in frames of a quarter second (exact in
// binary, so equal overlaps really are equal).
SpeakerSegment seg(int index, double start, double end, bool finalized = true) {
    // Seconds times 4 give frames, so 2.75 to 6 becomes frames 11 to 24. The cast cuts off
    // fractions, so times should be multiples of 0.25.
    return SpeakerSegment{index, static_cast<std::int64_t>(start * 4),
                          static_cast<std::int64_t>(end * 4), 0.25f, finalized};
}

DiarizedSpeaker speaker(std::optional<std::string> name, std::vector<SpeakerSegment> segments) {
    return DiarizedSpeaker{std::move(name), std::move(segments)};
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. An empty expected value means no label.
struct LabelCase {
    const char* name;
    DiarizationTimeline timeline;
    double start, end;
    std::optional<std::string> expected;
};

class SpeakerOverlap : public testing::TestWithParam<LabelCase> {};

TEST_P(SpeakerOverlap, LabelsTheChunkWithTheLongestOverlap) {
    const auto& c = GetParam();
    // The chunk starts with a label, so the cases that expect none also prove that an old label is
    // cleared.
    auto before = chunk(c.start, c.end, "Earlier label");
    const auto out = MeetingDiarizer::labelled({before}, c.timeline);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].speaker, c.expected);
    // nothing else of the chunk changes
    before.speaker = c.expected;
    EXPECT_EQ(out[0], before);
}

// The longest single overlap within the chunk decides. In "LongestSingleSegmentCountsNotTheSum" A
// has three overlaps of 1 s and B one of 1.5 s, so B wins although A's sum is 3 s. In
// "PartialOverlapAtTheEdges" the chunk runs from 10 to 14, which leaves A 0.5 s of its 10.5 s and
// B 2 s of its 8 s. On a tie the speaker earlier in the timeline stays, since a later one must be
// strictly longer: in "StrictlyLongerOverlapWins" B has 3.25 s against 3 s.
INSTANTIATE_TEST_SUITE_P(
    Timelines, SpeakerOverlap,
    testing::Values(
        LabelCase{"TieGoesToTheFirstSpeaker",
                  {{speaker("A", {seg(0, 0, 3)}), speaker("B", {seg(1, 3, 6)})}}, 0, 6, "A"},
        LabelCase{"TieFollowsTheTimelineOrderNotTheTimes",
                  {{speaker("B", {seg(1, 3, 6)}), speaker("A", {seg(0, 0, 3)})}}, 0, 6, "B"},
        LabelCase{"StrictlyLongerOverlapWins",
                  {{speaker("A", {seg(0, 0, 3)}), speaker("B", {seg(1, 2.75, 6)})}}, 0, 6, "B"},
        LabelCase{"LongestSingleSegmentCountsNotTheSum",
                  {{speaker("A", {seg(0, 0, 1), seg(0, 1.5, 2.5), seg(0, 3, 4)}),
                    speaker("B", {seg(1, 4, 5.5)})}},
                  0, 6, "B"},
        LabelCase{"PartialOverlapAtTheEdges",
                  {{speaker("A", {seg(0, 0, 10.5)}), speaker("B", {seg(1, 12, 20)})}}, 10, 14,
                  "B"},
        LabelCase{"NoOverlapGivesNoLabel",
                  {{speaker("A", {seg(0, 0, 4)}), speaker("B", {seg(1, 10, 12)})}}, 5, 9,
                  std::nullopt},
        LabelCase{"TouchingSegmentIsNoOverlap", {{speaker("A", {seg(0, 0, 5)})}}, 5, 9,
                  std::nullopt},
        LabelCase{"EmptyTimeline", {}, 0, 8, std::nullopt},
        LabelCase{"UnnamedSpeakerIsNumberedBySegmentIndex",
                  {{speaker(std::nullopt, {seg(3, 0, 8)})}}, 1, 7, "Speaker 3"},
        LabelCase{"EmptyNameCountsAsNoName", {{speaker("", {seg(0, 0, 8)})}}, 1, 7,
                  "Speaker 0"},
        LabelCase{"TentativeSegmentsAreIgnored",
                  {{speaker("A", {seg(0, 0, 8, false)}), speaker("B", {seg(1, 6, 8)})}}, 0, 8,
                  "B"},
        LabelCase{"OnlyTentativeSegmentsGiveNoLabel",
                  {{speaker("A", {seg(0, 0, 8, false)})}}, 0, 8, std::nullopt}),
    [](const testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

TEST(SpeakerOverlap, EachChunkIsLabelledOnItsOwn) {
    DiarizationTimeline timeline{{speaker("A", {seg(0, 0, 8), seg(0, 20, 24)}),
                                  speaker(std::nullopt, {seg(7, 8, 16)})}};
    // The chunk from 16 to 20 only touches a segment at either end and gets no label. The one from
    // 19 to 30 overlaps A's second segment for 4 s.
    const auto out =
        MeetingDiarizer::labelled({chunk(0, 8), chunk(8, 16), chunk(16, 20), chunk(19, 30)},
                                  timeline);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].speaker, "A");
    EXPECT_EQ(out[1].speaker, "Speaker 7");
    EXPECT_EQ(out[2].speaker, std::nullopt);
    EXPECT_EQ(out[3].speaker, "A");
}

// --- the serial worker -------------------------------------------------------------------------

struct Diarizer : testing::Test {
    // Declared first, because the toolkit and the diariser both use the loop and must be destroyed
    // before it.
    TestLoop loop;
    FakeSpeechToolkit toolkit{loop};
    MeetingDiarizer diarizer{loop.pool(), toolkit, "/models/Diarization"};
};

TEST_F(Diarizer, PreparesOnceWithTheToolkitOnlineOnlyMeanwhile) {
    toolkit.prepareLatency = seconds(5);
    loop.run(diarizer.prepare());
    // The model is already prepared, so this call reaches neither the toolkit's preparation nor
    // its offline switch, as the lists below show.
    loop.run(diarizer.prepare());

    EXPECT_EQ(toolkit.events, (std::vector<std::string>{"prepare", "prepared"}));
    EXPECT_EQ(toolkit.offlineAtPrepare, (std::vector<bool>{false}));
    // Online before the preparation starts, offline once it has ended.
    EXPECT_EQ(toolkit.offlineSettings, (std::vector<bool>{false, true}));
    ASSERT_EQ(toolkit.prepareRequests.size(), 1u);
    const auto& request = toolkit.prepareRequests[0];
    EXPECT_EQ(request.folder, "/models/Diarization");
    EXPECT_EQ(request.variant, platform::DiarizerModelRequest::Variant::dihard3);
    EXPECT_EQ(request.stepMilliseconds, 100);
    EXPECT_EQ(request.computeUnits,
              platform::DiarizerModelRequest::ComputeUnits::cpuAndNeuralEngine);
}

TEST_F(Diarizer, AFailedPreparationGoesOfflineAgainKeepsNothingAndIsTriedAgain) {
    toolkit.failNextPrepare("The model could not be fetched.");
    try {
        loop.run(diarizer.prepare());
        FAIL() << "expected the preparation to fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The model could not be fetched.");
    }
    EXPECT_EQ(toolkit.offline(), true);

    // nothing was kept: speakers are not assigned, and the next start prepares again
    const std::vector<TranscriptChunk> chunks{chunk(0, 8, "Kept")};
    // Without a prepared model the chunks come back as they were, label "Kept" included. That
    // differs from a recording in which nobody was recognised, where the old label is removed.
    EXPECT_EQ(loop.run(diarizer.assignSpeakers(chunks, std::vector<float>(16000), {})), chunks);
    EXPECT_TRUE(toolkit.processed.empty());
    loop.run(diarizer.prepare());
    EXPECT_EQ(toolkit.events,
              (std::vector<std::string>{"prepare", "prepare failed", "prepare", "prepared"}));
    // The failed attempt and the successful one each go online and back offline.
    EXPECT_EQ(toolkit.offlineSettings, (std::vector<bool>{false, true, false, true}));
}

TEST_F(Diarizer, ACancelledPreparationGoesOfflineAgain) {
    toolkit.prepareLatency = seconds(30);
    auto handle = spawn(loop, diarizer.prepare());
    // 10 of the 30 seconds pass, so the cancellation meets a preparation that is still under way.
    loop.advance(seconds(10));
    handle.cancel();
    // Lets the cancelled task unwind, so that its end and the offline switch can be checked.
    loop.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(toolkit.events, (std::vector<std::string>{"prepare", "prepare cancelled"}));
    EXPECT_EQ(toolkit.offlineSettings, (std::vector<bool>{false, true}));
}

TEST_F(Diarizer, OverlappingPreparationsStayOnlineUntilTheLastEnds) {
    toolkit.prepareLatency = seconds(10);
    // The first preparation runs from 0 to 10 s and the second from 4 to 14 s. When the first
    // ends, the second still needs the network, so the switch may go back only at 14 s. Going
    // offline at the end of each one would cut the second off.
    auto first = spawn(loop, diarizer.prepare());
    loop.advance(seconds(4));
    auto second = spawn(loop, diarizer.prepare());
    loop.advance(seconds(6));  // the first ends
    ASSERT_TRUE(first.isDone());
    EXPECT_EQ(toolkit.offline(), false);
    loop.advance(seconds(4));  // the second ends
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(toolkit.offline(), true);
    // The second call neither waits for the first nor shares its result: both reach the toolkit,
    // and both find it online.
    EXPECT_EQ(toolkit.offlineAtPrepare, (std::vector<bool>{false, false}));
}

TEST_F(Diarizer, AssignsSpeakersFromTheWholeRecordingAt16kHz) {
    loop.run(diarizer.prepare());
    // The last segment ends at 17 s, exactly where the third chunk starts, so that chunk has no
    // overlap.
    toolkit.timeline = {{speaker("Anna", {seg(0, 0, 8)}), speaker(std::nullopt, {seg(1, 8, 17)})}};
    toolkit.processLatency = seconds(3);
    const std::vector<TranscriptChunk> chunks{chunk(0, 8), chunk(8, 17), chunk(17, 19, "Old")};
    const platform::SourceLevels levels{0.05f, std::vector<float>(380, 0.1f),
                                        std::vector<float>(380, 0.2f)};

    const auto out =
        loop.run(diarizer.assignSpeakers(chunks, std::vector<float>(19 * 16000), levels));

    // One pass over all 304000 samples, 19 s at 16000 a second, although there are three chunks.
    EXPECT_EQ(toolkit.processed,
              (std::vector<FakeSpeechToolkit::Recording>{{19 * 16000, 16000}}));
    EXPECT_EQ(toolkit.lastLevels, levels);  // the sources' levels go with the samples
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].speaker, "Anna");
    EXPECT_EQ(out[1].speaker, "Speaker 1");
    EXPECT_EQ(out[2].speaker, std::nullopt);  // nobody spoke then: the old label goes
    // Labelling keeps each chunk's id and its place in the list.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].id, chunks[i].id);
}

TEST_F(Diarizer, ADiarisationFailureReachesTheCaller) {
    loop.run(diarizer.prepare());
    toolkit.failNextProcess("Diarisation failed.");
    // The toolkit's error must come out of assignSpeakers() and not be turned into unlabelled
    // chunks.
    EXPECT_THROW(loop.run(diarizer.assignSpeakers({chunk(0, 8)}, std::vector<float>(16000), {})),
                 std::runtime_error);
    // the diariser stays prepared
    EXPECT_NO_THROW(
        loop.run(diarizer.assignSpeakers({chunk(0, 8)}, std::vector<float>(16000), {})));
    // The fake records the failed recording as well, so both calls count, and the second needed no
    // new prepare().
    EXPECT_EQ(toolkit.processed.size(), 2u);
}

}  // namespace
