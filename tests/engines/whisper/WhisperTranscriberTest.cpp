#include <gtest/gtest.h>

#include "engines/tokenizer/BpeTokenizer.hpp"
#include "engines/whisper/WhisperModelError.hpp"
#include "engines/whisper/WhisperTranscriber.hpp"
#include "tests/support/TinyWhisper.hpp"

using namespace lark::engines;
using namespace lark::engines::whisper;
using namespace lark::engines::whisper::testing;

// A model that says a known phrase whatever it hears (its positional and tied token embeddings
// point from each position to the next token), read through the tokenizer in the Whisper layout.
TEST(WhisperTranscriber, SaysThePhraseOfEachWindowThroughTheTokenizer) {
    TemporaryFolder folder;
    const std::string phrase = "Hello from the tiny model.";
    writeTinyModel(folder.path(), {"--say", phrase});
    runTinyWhisper({"tokenizer", (folder.path() / "tokenizer").string(), "--say", phrase});
    const auto model = WhisperModel::load(folder.path());
    const auto tokenizer = BpeTokenizer::fromFolder(folder.path() / "tokenizer");
    ComputePool pool(2);
    WhisperTranscriber transcriber(*model, pool, [&](std::span<const int> tokens) {
        return tokenizer.decode(tokens, true);
    });

    auto samples = spokenSamples("Good morning.");
    samples.resize(16000 * 33, 0.0f);  // a second window of three seconds
    DecodingOptions options;
    options.compressionRatioThreshold = 2.4f;
    options.averageLogProbabilityThreshold = -1.0f;
    options.noSpeechThreshold = 0.6f;
    StopFlag stop;
    const auto transcript = transcriber.transcribe(samples, options, stop);
    EXPECT_EQ(transcript.language, "en");
    ASSERT_EQ(transcript.segments.size(), 2u);
    for (const auto& segment : transcript.segments) {
        EXPECT_EQ(segment.text, phrase);
        EXPECT_GT(segment.averageLogProbability, -0.1f);
        EXPECT_LT(segment.noSpeechProbability, 0.01f);
        EXPECT_EQ(segment.temperature, 0.0f);
    }
    EXPECT_EQ(transcript.segments[1].start, 30.0);
    EXPECT_EQ(transcript.segments[1].end, 33.0);
    EXPECT_TRUE(transcriber.transcribe({}, options, stop).segments.empty());
}
