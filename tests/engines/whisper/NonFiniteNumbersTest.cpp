// Numbers that are not finite stop the engine with a clear error instead of turning into garbage:
// audio samples at the transcriber's entry, and logits as the decoding reads them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engines/whisper/WhisperDecoding.hpp"
#include "engines/whisper/WhisperTranscriber.hpp"
#include "tests/support/TinyWhisper.hpp"

using namespace lark::engines;
using namespace lark::engines::whisper;
using namespace lark::engines::whisper::testing;

namespace {

// Logits of zero but for one entry, written after the given number of tokens.
class OneLogitDecoder final : public TokenDecoder {
public:
    OneLogitDecoder(int after, int token, float value) : after_(after), token_(token), value_(value) {}
    void restart() override { fed_ = 0; }
    std::span<const float> next(int) override {
        logits_.assign(WhisperGeometry::vocabulary, 0.0f);
        logits_[static_cast<std::size_t>(WhisperTokens::endOfText)] = 10.0f;
        if (++fed_ == after_) logits_[static_cast<std::size_t>(token_)] = value_;
        return logits_;
    }
    int position() const override { return fed_; }
    int capacity() const override { return WhisperGeometry::cachePositions; }

private:
    int after_, token_;
    float value_;
    int fed_ = 0;
    std::vector<float> logits_;
};

std::string decodeFailure(OneLogitDecoder decoder) {
    StopFlag stop;
    try {
        decodeWindow(decoder, DecodingOptions{}, [](std::span<const int>) { return std::string(); }, stop);
    } catch (const EngineError& e) {
        return e.what();
    }
    return "decoded";
}

}  // namespace

TEST(NonFiniteNumbers, LogitsThatAreNotNumbersFailTheDecoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(decodeFailure({1, 123, nan}),
              "the decoder's logit of token 123 is not a number (NaN or an infinity): the model's computation broke down");
    EXPECT_EQ(decodeFailure({4, 77, inf}),  // after the forced tokens, where the text is sampled
              "the decoder's logit of token 77 is not a number (NaN or an infinity): the model's computation broke down");
    EXPECT_EQ(decodeFailure({1, 9, -inf}), "decoded");  // a token ruled out
}

TEST(NonFiniteNumbers, SamplesThatAreNotNumbersAreRefusedBeforeAnyWork) {
    TemporaryFolder folder;
    writeTinyModel(folder.path());
    const auto model = WhisperModel::load(folder.path());
    ComputePool pool(1);
    WhisperTranscriber transcriber(*model, pool, [](std::span<const int>) { return std::string(); });
    std::vector<float> samples(16000, 0.1f);
    samples[4321] = std::numeric_limits<float>::quiet_NaN();
    StopFlag stop;
    stop.set();  // no window would run
    try {
        transcriber.transcribe(samples, DecodingOptions{}, stop);
        ADD_FAILURE() << "transcribed";
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "sample 4321 of the audio is not a number (NaN or an infinity)");
    }
}
