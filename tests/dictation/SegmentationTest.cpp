/*
 * Checks the functions that divide a recording into segments and text into pieces. The audio half
 * builds samples with known levels: frameLevels feeds silenceThreshold, and cutPoint is checked
 * against that threshold to end a segment at a pause or, after eight seconds, at the quietest
 * recent frame. containsSpeech decides whether samples hold speech at all. The text half covers
 * joining, splitting at each terminator, and packing sentences into chunks of limited length, with
 * joinText used to put the chunks together again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationSession.hpp"

using namespace lark;

namespace {

// Samples in a tenth of a second: the tests treat 16000 samples as one second and 80 frames as
// eight.
constexpr std::size_t frame = 1600;

// Synthetic audio built frame by frame: each frame holds one constant amplitude, so its level is
// that amplitude (exactly, for the binary fractions used here).
struct Audio {
    std::vector<float> samples;
    Audio& frames(std::size_t count, float amplitude) {
        return raw(count * frame, amplitude);
    }
    // Appends samples and leaves the earlier ones alone. Returning a reference allows chains, even
    // on a temporary Audio, as long as the result is copied within the same expression.
    Audio& raw(std::size_t count, float amplitude) {
        samples.resize(samples.size() + count, amplitude);
        return *this;
    }
    std::size_t size() const { return samples.size(); }
};

// Forced cuts land in the middle of a frame: with from = 3200, frame 60 gives 3200 + 96000 + 800 =
// 100000.
std::size_t centreOf(std::size_t from, std::size_t index) { return from + index * frame + 800; }

}  // namespace

TEST(FrameLevels, OneLevelPerWholeFrameFromTheStart) {
    Audio a;
    a.frames(1, 0.5f).frames(1, 0.25f).raw(1599, 1.0f);
    // The last 1599 samples are one short of a frame and give no level, although they are the
    // loudest.
    EXPECT_EQ(frameLevels(a.samples, 0, a.size()), (std::vector<float>{0.5f, 0.25f}));
    // Frames count from `from`, not from the start of the recording.
    EXPECT_EQ(frameLevels(a.samples, 800, 800 + frame).size(), 1u);
    EXPECT_TRUE(frameLevels(a.samples, 0, frame - 1).empty());
    EXPECT_TRUE(frameLevels(a.samples, 100, 100).empty());
}

TEST(SilenceThreshold, IsAFifthOfTheNinetiethPercentileWithAFloor) {
    // n = 10: the index is 9, the loudest level.
    std::vector<float> ten{0.1f, 0.9f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.05f};
    EXPECT_FLOAT_EQ(silenceThreshold(ten), 0.2f * 0.9f);
    // A recording whose loudest frame is 0.01 gets the floor (0.002 would be below it).
    std::vector<float> quiet(10, 0.001f);
    quiet[3] = 0.01f;
    EXPECT_EQ(silenceThreshold(quiet), 0.004f);
    // n = 80: the index is 72.
    std::vector<float> eighty;
    for (int i = 0; i < 80; ++i) eighty.push_back(static_cast<float>(i) / 100.0f);
    // The levels are i / 100 in rising order, so index 72 holds 0.72.
    EXPECT_FLOAT_EQ(silenceThreshold(eighty), 0.2f * 0.72f);
    EXPECT_EQ(silenceThreshold(std::vector<float>{0.5f}), 0.1f);
}

TEST(CutPoint, NeedsOneSecondEvenAfterALongSilence) {
    Audio a;
    a.frames(20, 0.0f);
    EXPECT_EQ(cutPoint(a.samples, 0, 15999), std::nullopt);
    EXPECT_EQ(cutPoint(a.samples, 0, 16000), 16000u);  // all levels 0, threshold 0.004: quiet
    // The second is counted from `from`, but the cut is an index into the whole recording.
    EXPECT_EQ(cutPoint(a.samples, 3200, 3200 + 16000), 3200u + 16000u);
}

TEST(CutPoint, AQuietEndNeedsSixFramesStrictlyBelowTheThreshold) {
    // Speech at 0.625 gives the threshold 0.2 * 0.625 = 0.125.
    struct Case {
        const char* what;
        std::size_t quietFrames;
        float quietLevel;
        bool cuts;
    };
    const Case cases[] = {
        {"six frames below", 6, 0.0625f, true},
        {"six frames equal to the threshold", 6, 0.125f, false},
        {"five frames below", 5, 0.0625f, false},
        {"a long tail below", 20, 0.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Audio a;
        // Four silent frames lie before `from` and must not count. The longest span is 50 frames,
        // or 5 s, so the forced cut at 8 s cannot interfere.
        a.frames(4, 0.0f).frames(30, 0.625f).frames(c.quietFrames, c.quietLevel);
        const auto levels = frameLevels(a.samples, frame * 4, a.size());
        // Secures the premise of the table: 0.125 has to equal the threshold exactly for the
        // "equal" row to mean anything.
        ASSERT_EQ(silenceThreshold(levels), 0.125f);
        const auto cut = cutPoint(a.samples, frame * 4, a.size());
        EXPECT_EQ(cut, c.cuts ? std::optional<std::size_t>(a.size()) : std::nullopt);
    }
}

TEST(CutPoint, ForcesACutAtTheQuietestRecentFrameOnceEightSecondsArePending) {
    // Continuous speech, no quiet tail. Frames are numbered from `from`; with 80 frames the
    // candidates are frames 50 through 76.
    const std::size_t from = 2 * frame;
    auto speech = [&](std::size_t frames, std::vector<std::pair<std::size_t, float>> dips) {
        Audio a;
        // Speech at 0.5 gives a threshold of 0.1. The lowest dip, 0.125, is still above it, so no
        // case can be cut by the quiet-end rule.
        a.frames(2, 0.0f).frames(frames, 0.5f);
        for (auto [index, level] : dips) {
            std::fill_n(a.samples.begin() + static_cast<std::ptrdiff_t>(from + index * frame),
                        frame, level);
        }
        return a;
    };
    struct Case {
        const char* what;
        std::size_t frames;
        std::vector<std::pair<std::size_t, float>> dips;
        std::optional<std::size_t> cutFrame;
    };
    // The window runs from 30 frames before the end to 4 before it: 80 frames give 50 to 76, and
    // 100 give 70 to 96. That is why the deeper dip at 60 loses to the one at 80 in the last row.
    const Case cases[] = {
        {"7.9 s: no cut", 79, {{60, 0.25f}}, std::nullopt},
        {"8 s: the quietest candidate", 80, {{60, 0.25f}, {70, 0.375f}}, 60},
        {"equal dips: the earlier", 80, {{55, 0.25f}, {65, 0.25f}}, 55},
        {"the first and the last candidate", 80, {{50, 0.375f}, {76, 0.25f}}, 76},
        {"quieter frames outside the window are ignored", 80,
         {{49, 0.125f}, {77, 0.125f}, {60, 0.375f}}, 60},
        {"no dip: the first candidate", 80, {}, 50},
        {"the window moves with the span", 100, {{60, 0.25f}, {80, 0.375f}}, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = speech(c.frames, c.dips);
        const auto cut = cutPoint(a.samples, from, a.size());
        if (c.cutFrame) {
            EXPECT_EQ(cut, centreOf(from, *c.cutFrame));
        } else {
            EXPECT_EQ(cut, std::nullopt);
        }
    }
}

TEST(ContainsSpeech, TheLoudestFrameOrTheRemainderReaches0008) {
    struct Case {
        const char* what;
        Audio audio;
        bool speech;
    };
    // Reaching 0.008 is enough. Unlike in frameLevels, an incomplete last frame counts, measured
    // over its own length: the 100 loud samples after a silent frame are speech. In the last row
    // each frame has only 400 loud samples out of 1600.
    const Case cases[] = {
        {"no samples", Audio{}, false},
        {"1599 samples at exactly 0.008", Audio{}.raw(1599, 0.008f), true},
        {"1599 samples just below", Audio{}.raw(1599, 0.0079f), false},
        {"two frames just below", Audio{}.frames(2, 0.0079f), false},
        {"one loud frame among silence", Audio{}.frames(3, 0.0f).frames(1, 0.01f).frames(3, 0.0f),
         true},
        {"only the last 100 of 1700 samples are loud", Audio{}.raw(1600, 0.0f).raw(100, 0.01f),
         true},
        // the loud samples straddle two frames, so neither frame reaches the level alone
        {"loudness spread thin over frames", Audio{}.raw(1200, 0.0f).raw(800, 0.01f).raw(1200, 0.0f),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(containsSpeech(c.audio.samples), c.speech);
    }
}

TEST(JoinText, TrimsBothAndDropsAnEmptySide) {
    EXPECT_EQ(joinText(" a ", ""), "a");
    EXPECT_EQ(joinText("", ""), "");
    EXPECT_EQ(joinText("a", "b"), "a b");
    EXPECT_EQ(joinText("\n", " b\t"), "b");
    EXPECT_EQ(joinText("Hello,\n", "\u00a0world.\u3000"), "Hello, world.");  // Unicode spaces
}

TEST(SplitSentences, EveryTerminatorEndsAPiece) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    // A terminator ends a piece even without white space after it, so "3.5" is split and each
    // further dot of "..." stands alone. chunkText must not cut in those places.
    const Case cases[] = {
        {"Hi! How are you? Fine", {"Hi!", "How are you?", "Fine"}},
        {"It costs 3.5 euros.", {"It costs 3.", "5 euros."}},
        {"Wait... now", {"Wait.", ".", ".", "now"}},
        {"Wait\u2026 now\u3002 done", {"Wait\u2026 now\u3002 done"}},  // other stops do not end
        {"  \n ", {}},
        {"One.\n\nTwo.", {"One.", "Two."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitSentences(c.text), c.sentences);
    }
}

TEST(ChunkText, CutsOnlyWhereASentenceEndsBeforeWhiteSpace) {
    struct Case {
        std::string text;
        std::vector<std::string> whole;  // never cut in two
    };
    const Case cases[] = {
        {"It costs 3.5 euros. Pay 12.75 now. Or 0.5!", {"3.5", "12.75", "0.5!"}},
        {"Bring fruit, e.g. apples. Ask Dr. Smith etc. later.", {"e.g.", "Dr.", "etc."}},
        {"Write to me@example.com today. Visit www.example.org. Done?",
         {"me@example.com", "www.example.org.", "Done?"}},
        {"Wait... what?! Well... ok.", {"Wait...", "what?!", "Well...", "ok."}},
        {"v1.2.3 is out.It has fixes. Really.", {"v1.2.3", "out.It"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Tries each limit from one character to more than the whole text, so every allowed cut
        // gets used. The texts are ASCII, where bytes and characters agree.
        for (std::size_t max = 1; max <= c.text.size() + 1; ++max) {
            SCOPED_TRACE(max);
            const auto chunks = chunkText(c.text, max);
            std::string joined;
            // The texts have single spaces between words, so joining the chunks with one space
            // must restore them exactly.
            for (const auto& chunk : chunks) joined = joinText(joined, chunk);
            EXPECT_EQ(joined, c.text);
            // A cut after "e.g." is allowed, since white space follows; only a cut inside the word
            // is not.
            for (const auto& word : c.whole) {
                EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [&](const std::string& chunk) {
                    return chunk.find(word) != std::string::npos;
                })) << word;
            }
        }
    }
}

TEST(ChunkText, PacksWholeSentencesUpToTheLimit) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t max;
        std::vector<std::string> chunks;
    };
    // The separating space counts: "Aaaa. Bbbb." is 5 + 1 + 5 = 11 characters, so a limit of 10
    // parts them. A sentence over the limit is kept whole, such as the 17 characters of "This one
    // is long.". The accented text has 6 characters but 8 code points, so counting code points
    // would split it at a limit of 6.
    const Case cases[] = {
        {"two fit", "Aaaa. Bbbb. Cccc.", 11, {"Aaaa. Bbbb.", "Cccc."}},
        {"one each", "Aaaa. Bbbb. Cccc.", 10, {"Aaaa.", "Bbbb.", "Cccc."}},
        {"short text, trimmed", "  Aaaa. Bbbb.  ", 20, {"Aaaa. Bbbb."}},
        {"no terminators", "twenty characters ab", 10, {"twenty characters ab"}},
        {"a long sentence alone", "Hi. This one is long. Ok.", 10, {"Hi.", "This one is long.", "Ok."}},
        {"white space only", " \n\t ", 10, {}},
        {"empty", "", 10, {}},
        // cut from the text itself: "3.5" is never split into "3. 5" inside a chunk
        {"numbers stay whole", "It costs 3.5 euros. That is fine.", 20,
         {"It costs 3.5 euros.", "That is fine."}},
        {"a line break inside a chunk stays", "One.\nTwo. Three.", 9, {"One.\nTwo.", "Three."}},
        // user-perceived characters: "e" + combining acute is one character
        {"combining marks count once", "e\u0301e\u0301. x.", 6, {"e\u0301e\u0301. x."}},
        {"combining marks, one short", "e\u0301e\u0301. x.", 5, {"e\u0301e\u0301.", "x."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(chunkText(c.text, c.max), c.chunks);
    }
}
