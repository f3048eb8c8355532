/*
 * Tests how decodeWindow turns logits into tokens, text and confidence figures, with a scripted
 * decoder in place of a network. Each step feeds one token through next(), the script writes the
 * logits from the tokens fed so far, and the pass is recorded, so a test can check both the result
 * and exactly what was fed. A retry at another temperature begins a new pass through restart(),
 * which is how the fallback test counts attempts. numbers() takes the tokenizer's place, so
 * result.text spells out token ids. The last test checks compressionRatio on its own against
 * Python.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "engines/whisper/WhisperDecoding.hpp"
#include "tests/engines/compute/KernelPaths.hpp"
#include "tests/support/TinyWhisper.hpp"

using namespace lark::engines;
using namespace lark::engines::whisper;
using T = WhisperTokens;

namespace {

// Ids run from 0 to 51865. The scripts index the logits without a bounds check, so a token they
// write to has to stay below this.
constexpr int vocabulary = 51866;

// A decoder whose logits a script writes from the tokens fed so far in this pass.
class ScriptedDecoder final : public TokenDecoder {
public:
    using Script = std::function<void(const std::vector<int>& fed, int pass, std::vector<float>& logits)>;
    explicit ScriptedDecoder(Script script) : script_(std::move(script)) {}

    void restart() override {
        // next() and position() work on the last entry, so a pass has to be opened here before
        // either is called.
        passes.emplace_back();
    }
    std::span<const float> next(int token) override {
        // The token is recorded before the script runs, so fed.back() is the token whose successor
        // is being chosen.
        passes.back().push_back(token);
        // Starting from zeros keeps one step's logits out of the next; a token the script leaves
        // alone then weighs exp(0) = 1 in the softmax.
        logits_.assign(vocabulary, 0.0f);
        script_(passes.back(), static_cast<int>(passes.size()) - 1, logits_);
        // The span views logits_, so the next call overwrites what an earlier one returned.
        return logits_;
    }
    int position() const override { return static_cast<int>(passes.back().size()); }
    int capacity() const override { return 448; }

    std::vector<std::vector<int>> passes;

private:
    Script script_;
    std::vector<float> logits_;
};

// Text tokens as their numbers, "7 8 9".
std::string numbers(std::span<const int> tokens) {
    std::string s;
    for (const int t : tokens) s += (s.empty() ? "" : " ") + std::to_string(t);
    return s;
}

// log_softmax at `token` when `token` has logit `high` and every other entry of the vocabulary
// (but the `masked` ones, at -inf) is 0.
double logProbability(double high, int masked = vocabulary - T::endOfText - 1) {
    // With the default mask the tokens above the end token drop out and `others` comes to
    // T::endOfText: the text tokens and the end token, less the one at `high`. Each of them adds
    // exp(0) = 1 to the sum.
    const double others = vocabulary - 1 - masked;
    return high - std::log(std::exp(high) + others);
}

DecodingOptions applicationOptions() {
    DecodingOptions o;
    // One retry is allowed, which the fallback test sees as a second pass at temperature 0.2.
    o.fallbacks = 1;
    o.compressionRatioThreshold = 2.4f;
    o.averageLogProbabilityThreshold = -1.0f;
    o.firstTokenLogProbabilityThreshold = -1.5f;
    o.noSpeechThreshold = 0.6f;
    return o;
}

// Says the tokens of `text` one after the other with logit `strength`, then the end token.
ScriptedDecoder::Script saying(std::vector<int> text, float strength = 20.0f) {
    return [text, strength](const std::vector<int>& fed, int, std::vector<float>& logits) {
        const auto sot = std::find(fed.begin(), fed.end(), T::startOfTranscript);
        const auto after = static_cast<std::size_t>(fed.end() - sot) - 1;  // tokens after SOT
        if (after < 3) return;                                            // language, task, notimestamps are forced
        // Counts everything after the three forced tokens, so a forced prefix uses up positions of
        // `text` too: with text {5} and a prefix of one token, i is already 1 and the end token
        // comes next.
        const auto i = after - 3;
        logits[static_cast<std::size_t>(i < text.size() ? text[i] : T::endOfText)] = strength;
    };
}

// Shared by the tests that run to the end; nothing may set it.
StopFlag noStop;

}  // namespace

TEST(WhisperDecoding, DetectsTheLanguageAndTheNoSpeechProbabilityAtTheStartToken) {
    ScriptedDecoder decoder([](const std::vector<int>& fed, int, std::vector<float>& logits) {
        // One step serves both results: the language and the no-speech probability are read from
        // the logits after the start token.
        if (fed.back() == T::startOfTranscript) {
            logits[T::firstLanguage + 2] = 5.0f;  // de
            logits[T::firstLanguage + 0] = 4.0f;  // en
            logits[100] = 9.0f;                   // a text token: not a language
            logits[T::noSpeech] = 3.0f;
        } else {
            saying({11, 12})(fed, 0, logits);
        }
    });
    const auto result = decodeWindow(decoder, applicationOptions(), numbers, noStop);
    EXPECT_EQ(result.language, "de");
    // The end token is sampled but not fed back, so the pass stops at 12.
    EXPECT_EQ(decoder.passes.at(0), (std::vector<int>{T::startOfTranscript, T::firstLanguage + 2, T::transcribe,
                                                      T::noTimestamps, 11, 12}));
    // The no-speech probability is a softmax over the whole vocabulary, not over the languages
    // alone: four raised logits and 51862 zeros give z of about 60188, so exp(3) / z is about
    // 0.00033.
    const double z = std::exp(5.0) + std::exp(4.0) + std::exp(9.0) + std::exp(3.0) + (vocabulary - 4);
    EXPECT_NEAR(result.noSpeechProbability, std::exp(3.0) / z, 1e-6);
    EXPECT_EQ(result.text, "11 12");
    EXPECT_TRUE(result.ended);
}

TEST(WhisperDecoding, ForcesTheLanguageTaskPromptAndPrefix) {
    ScriptedDecoder decoder(saying({5}));
    auto options = applicationOptions();
    options.language = "fr";
    options.translate = true;
    options.promptTokens = {900, 901};
    options.prefixTokens = {77};
    const auto result = decodeWindow(decoder, options, numbers, noStop);
    EXPECT_EQ(result.language, "fr");
    // The prompt goes before the start token and the prefix after the forced ones. The 5 is never
    // fed because the prefix has taken its position in the script.
    EXPECT_EQ(decoder.passes.at(0), (std::vector<int>{T::startOfPrevious, 900, 901, T::startOfTranscript, 50265,
                                                      T::translate, T::noTimestamps, 77}));
    EXPECT_EQ(languageToken("yue"), 50358);
    EXPECT_EQ(languageCode(50259), "en");
    // An unknown code yields an empty result rather than some default language.
    EXPECT_FALSE(languageToken("xx"));
}

// avg_logprob sums the sampled tokens' log-probabilities, the end token's included, over the
// text tokens + 1.
TEST(WhisperDecoding, AverageLogProbabilityCountsTheEndToken) {
    ScriptedDecoder decoder(saying({300, 301, 302}, 2.0f));
    auto options = applicationOptions();
    // A logit of 2 gives each token a log-probability near -8.8, far below the -1 threshold, so a
    // fallback would replace the result under test.
    options.fallbacks = 0;
    const auto result = decodeWindow(decoder, options, numbers, noStop);
    ASSERT_EQ(result.tokens.size(), 3u);
    const double each = logProbability(2.0);
    // Three text tokens and the end token share the same logit, so four equal terms are divided by
    // 3 + 1.
    EXPECT_NEAR(result.averageLogProbability, 4 * each / 4, 1e-5);
    EXPECT_NEAR(result.firstTokenLogProbability, each, 1e-5);
}

TEST(WhisperDecoding, StopsAtTheSampleLength) {
    ScriptedDecoder decoder([](const std::vector<int>&, int, std::vector<float>& logits) { logits[42] = 30.0f; });
    auto options = applicationOptions();
    // 224 repeats of one token compress far beyond 2.4, which would start a second pass.
    options.fallbacks = 0;
    const auto result = decodeWindow(decoder, options, numbers, noStop);
    EXPECT_EQ(result.tokens.size(), 224u);
    EXPECT_FALSE(result.ended);
    EXPECT_EQ(decoder.passes.at(0).size(), 4u + 223u);  // the 224th token is not fed back
    // The divisor stays at tokens + 1 even though no end token was sampled: 224 terms over 225.
    EXPECT_NEAR(result.averageLogProbability, 224 * logProbability(30.0) / 225, 1e-5);
}

// Each reason for another try at the next temperature, and the silence that needs none.
TEST(WhisperDecoding, FallsBackOnEachThresholdButNotForSilence) {
    struct Case {
        const char* what;
        std::function<void(const std::vector<int>&, std::vector<float>&)> firstPass;
        std::function<void(DecodingOptions&)> change;
        bool retried;
    };
    const auto repetitive = std::vector<int>(60, 7);
    // The lambdas hold `repetitive` by reference, so it has to outlive this list. At strength 20 a
    // token's log-probability is practically 0; at strength 8 it is about -2.9, which is under
    // both the average and the first-token threshold.
    const std::vector<Case> cases{
        {"a confident window", [](auto& fed, auto& l) { saying({1, 2, 3})(fed, 0, l); }, [](auto&) {}, false},
        {"compression ratio above 2.4", [&](auto& fed, auto& l) { saying(repetitive)(fed, 0, l); }, [](auto&) {}, true},
        {"compression ratio unchecked", [&](auto& fed, auto& l) { saying(repetitive)(fed, 0, l); },
         [](auto& o) { o.compressionRatioThreshold.reset(); }, false},
        {"average log-probability below -1", [](auto& fed, auto& l) { saying({1, 2, 3}, 8.0f)(fed, 0, l); }, [](auto&) {},
         true},
        {"average log-probability unchecked", [](auto& fed, auto& l) { saying({1, 2, 3}, 8.0f)(fed, 0, l); },
         [](auto& o) {
             o.averageLogProbabilityThreshold.reset();
             // The first token is at about -2.9 as well, so clearing the average threshold alone
             // would still lead to a retry.
             o.firstTokenLogProbabilityThreshold.reset();
         },
         false},
        {"first token below -1.5 alone",
         [](auto& fed, auto& l) {
             saying({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})(fed, 0, l);
             // The logits after the last forced token choose the first text token. Clearing them
             // removes the 20 that saying() set there; the other steps stay near 0, which keeps
             // the average over 21 terms well above -1 and leaves the first token as the only
             // reason.
             if (fed.back() == T::noTimestamps) l.assign(l.size(), 0.0f), l[1] = 9.0f;  // log p ≈ -1.8
         },
         [](auto&) {}, true},
        {"silence: no speech above 0.6 and a low average",
         [](auto& fed, auto& l) {
             saying({1, 2, 3}, 8.0f)(fed, 0, l);
             // Against zeros everywhere else a logit of 20 makes the no-speech probability nearly
             // 1. Added after saying(), which writes nothing at this step.
             if (fed.back() == T::startOfTranscript) l[T::noSpeech] = 20.0f;
         },
         [](auto&) {}, false},
        {"no speech above 0.6 but a confident window",
         [&](auto& fed, auto& l) {
             saying(repetitive)(fed, 0, l);
             // The average is near 0 here, so the window does not count as silence and its
             // compression ratio still forces the retry.
             if (fed.back() == T::startOfTranscript) l[T::noSpeech] = 20.0f;
         },
         [](auto&) {}, true},
    };
    for (const auto& c : cases) {
        ScriptedDecoder decoder([&](const std::vector<int>& fed, int pass, std::vector<float>& logits) {
            if (pass == 0) {
                c.firstPass(fed, logits);
            } else {
                // 20 stands so far above the zeros that sampling at temperature 0.2 gives 4 and 5
                // as surely as the greedy step does.
                saying({4, 5})(fed, pass, logits);
            }
        });
        auto options = applicationOptions();
        c.change(options);
        const auto result = decodeWindow(decoder, options, numbers, noStop);
        EXPECT_EQ(decoder.passes.size(), c.retried ? 2u : 1u) << c.what;
        EXPECT_FLOAT_EQ(result.temperature, c.retried ? 0.2f : 0.0f) << c.what;
        if (c.retried) {
            EXPECT_EQ(result.text, "4 5") << c.what;
        }
    }
}

TEST(WhisperDecoding, SamplesAmongTheTopKAboveTemperatureZero) {
    ScriptedDecoder decoder([](const std::vector<int>& fed, int, std::vector<float>& logits) {
        if (fed.size() < 4) return;
        // Logits fall from 10.0 at token 100 to 9.3 at token 107, so the five best are 100 to 104.
        // They lie close enough for sampling to spread over them, and the end token stays at 0,
        // outside the top five.
        for (int t = 0; t < 8; ++t) logits[static_cast<std::size_t>(100 + t)] = 10.0f - 0.1f * static_cast<float>(t);
    });
    DecodingOptions options;
    options.temperature = 1.0f;
    options.sampleLength = 200;
    options.topK = 5;
    options.seed = 4;
    const auto result = decodeWindow(decoder, options, numbers, noStop);
    std::map<int, int> seen;
    for (const int t : result.tokens) ++seen[t];
    // A greedy step would give token 100 alone; the bounds below then show that 105 to 107 were
    // cut off.
    EXPECT_GT(seen.size(), 2u);
    for (const auto& [token, count] : seen) {
        EXPECT_GE(token, 100);
        EXPECT_LT(token, 105);
    }
}

TEST(WhisperDecoding, SuppressesWhatItIsToldAndNeverSamplesSpecialTokens) {
    ScriptedDecoder decoder([](const std::vector<int>& fed, int, std::vector<float>& logits) {
        if (fed.size() < 4) return;
        logits[T::blank] = 9.0f;
        // The end token is below the blank at the first two text steps and above everything from
        // the third on, when two text tokens have been fed.
        logits[T::endOfText] = fed.size() >= 6 ? 12.0f : 8.0f;
        logits[T::noTimestamps] = 11.0f;
        logits[50400] = 11.0f;  // a timestamp
        logits[600] = 10.0f;
        logits[601] = 7.0f;
    });
    auto options = applicationOptions();
    // 601 wins the first step with a logit of only 7, a log-probability near -3.9, which would
    // otherwise trigger a retry.
    options.fallbacks = 0;
    options.suppressBlank = true;
    options.suppressedTokens = {600};
    const auto result = decodeWindow(decoder, options, numbers, noStop);
    // first: blank and end suppressed, 600 suppressed: 601; then the blank; then the end
    EXPECT_EQ(result.tokens, (std::vector<int>{601, T::blank}));
}

// The greedy step (vector kernels on every path) against the plain one, written out here:
// the rules on a copy, std::max_element (the first of equals), log_softmax in double. Dense
// random logits at every step, the text's token placed above them, and the case's trap on top.
TEST(WhisperDecoding, GreedyStepGivesThePlainStepsTokensAndLogProbabilities) {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::function<void(std::size_t step, std::vector<float>& logits)> trap;
        bool suppressBlank = false;
        std::vector<int> suppressed;
    };
    const std::vector<Case> cases{
        {"ties: the first of equals",
         [](std::size_t step, auto& l) { l[700 + step] = l[400 + step] = l[900] = 31.0f; }},
        {"ties at the very end of the text tokens",
         [](std::size_t, auto& l) { l[T::endOfText - 1] = l[T::endOfText] = 31.0f; }},
        {"special and timestamp tokens above the text",
         [](std::size_t step, auto& l) {
             // These outrank the text token's 30, so the right token appears only if they are
             // masked before the maximum is taken, and the log-probability matches only if they
             // are left out of the sum as well.
             l[T::noTimestamps] = l[T::startOfTranscript] = 90.0f;
             l[T::noTimestamps + 1 + step] = l[51865] = 95.0f;  // timestamps
         }},
        {"masked runs at -inf",
         [](std::size_t step, auto& l) {
             // The text token 300 + 7 * step leaves the same remainder by 3 as step does (307 and
             // 1, for example), so it is masked too and the winner comes from the random logits.
             for (std::size_t i = step % 3; i < l.size(); i += 3) l[i] = minusInfinity;
         }},
        {"a blank and the end first, both suppressed",
         [](std::size_t step, auto& l) {
             if (step == 0) l[T::blank] = l[T::endOfText] = 60.0f;
         },
         true},
        {"suppressed tokens above the text",
         [](std::size_t step, auto& l) { l[1000] = l[1001 + step] = 70.0f; }, false, {1000, 1001, 1002, 1003, 1004}},
    };
    // The logits after the tokens fed: forced ones first, then steps of text.
    const auto script = [](const Case& c) {
        return [&c](const std::vector<int>& fed, std::vector<float>& logits) {
            // Seeding by the number of tokens fed gives the plain step and every kernel path the
            // same logits at the same step, without storing them.
            std::mt19937 random(static_cast<std::uint32_t>(fed.size()));
            std::normal_distribution<float> spread(0.0f, 4.0f);
            for (float& x : logits) x = spread(random);
            // The language is set in the options, so the random logits at the forced tokens decide
            // nothing.
            if (fed.size() < 4) return;
            const std::size_t step = fed.size() - 4;
            // 30 is far above what a spread of 4 reaches; after six steps the maximum comes from
            // the random values or the trap.
            if (step < 6) logits[300 + 7 * step] = 30.0f;
            c.trap(step, logits);
        };
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodingOptions options;
        options.language = "en";
        options.sampleLength = 12;
        options.suppressBlank = c.suppressBlank;
        options.suppressedTokens = c.suppressed;
        // The plain step over the same logits.
        const auto fill = script(c);
        std::vector<int> fed{T::startOfTranscript, T::firstLanguage, T::transcribe, T::noTimestamps};
        std::vector<int> want;
        std::vector<double> wantLogProbabilities;
        for (int i = 0; i < options.sampleLength; ++i) {
            std::vector<float> l(vocabulary);
            fill(fed, l);
            // Masking comes before the maximum and the sum, so a masked token can neither win nor
            // add weight: exp(-inf) is 0.
            std::fill(l.begin() + T::endOfText + 1, l.end(), minusInfinity);
            for (const int t : c.suppressed) l[static_cast<std::size_t>(t)] = minusInfinity;
            if (i == 0 && c.suppressBlank) l[T::blank] = l[T::endOfText] = minusInfinity;
            const auto token = static_cast<int>(std::max_element(l.begin(), l.end()) - l.begin());
            double sum = 0;
            // Taking the winner's logit off first keeps each exponential at 1 or below, so nothing
            // overflows; minus the log of this sum is the winner's log-probability.
            for (const float x : l) sum += std::exp(double(x) - l[static_cast<std::size_t>(token)]);
            // Recorded before the break so that the end token's term counts in the average, as in
            // decodeWindow.
            wantLogProbabilities.push_back(-std::log(sum));
            if (token == T::endOfText) break;
            want.push_back(token);
            fed.push_back(token);
        }
        double average = 0;
        for (const double p : wantLogProbabilities) average += p;
        average /= double(want.size() + 1);
        lark::engines::test::onEveryKernelPath([&](KernelPath) {
            // A fresh decoder for each path, since passes would otherwise pile up from one path to
            // the next.
            ScriptedDecoder decoder([&](const std::vector<int>& f, int, std::vector<float>& logits) { fill(f, logits); });
            const auto result = decodeWindow(decoder, options, numbers, noStop);
            EXPECT_EQ(result.tokens, want);
            EXPECT_NEAR(result.firstTokenLogProbability, wantLogProbabilities.front(), 1e-5);
            EXPECT_NEAR(result.averageLogProbability, average, 1e-5);
        });
    }
}

TEST(WhisperDecoding, StopsBetweenTokensWhenAsked) {
    StopFlag stop;
    ScriptedDecoder decoder([&](const std::vector<int>& fed, int, std::vector<float>& logits) {
        logits[42] = 5.0f;
        // The flag goes up inside the step that feeds the tenth token. That step still finishes,
        // and decodeWindow throws before it feeds an eleventh.
        if (fed.size() == 10) stop.set();
    });
    EXPECT_THROW(decodeWindow(decoder, applicationOptions(), numbers, stop), Stopped);
    EXPECT_EQ(decoder.passes.at(0).size(), 10u);
}

TEST(WhisperDecoding, CompressionRatioEqualsPythonsZlib) {
    const std::vector<std::string> texts{
        "Hello world.", "the the the the the the the the the the the the the the the the the the",
        "Über die Brücke gehen wir morgen früh um acht Uhr.", "a"};
    std::vector<std::string> arguments{"zlib"};
    arguments.insert(arguments.end(), texts.begin(), texts.end());
    // The helper prints one ratio per text in the order given, so the loop reads them in step.
    // Should output be missing, ratio stays 0 and the comparison fails.
    std::istringstream expected(lark::engines::whisper::testing::runTinyWhisper(arguments));
    for (const auto& text : texts) {
        double ratio = 0;
        expected >> ratio;
        EXPECT_FLOAT_EQ(compressionRatio(text), static_cast<float>(ratio)) << text;
    }
    // An empty text has a defined ratio of 0 and is not compared with Python.
    EXPECT_EQ(compressionRatio(""), 0.0f);
}
