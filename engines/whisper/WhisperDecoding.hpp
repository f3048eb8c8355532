#pragma once
// Whisper's decoding of one 30-second window: the start token, whose logits give the no-speech
// probability and (unless a language is forced) the language; the forced language, task and
// no-timestamps tokens and any prefix; then up to `sampleLength` tokens, greedy at temperature 0
// and top-k sampling above it, with the log-probability of every sampled token (the end token's
// included); the quality scores; and the temperature fallbacks, which repeat only the decoding.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/compute/EngineError.hpp"
#include "engines/whisper/TextDecoder.hpp"

namespace lark::engines::whisper {

struct WhisperTokens {
    static constexpr int endOfText = 50257;
    static constexpr int startOfTranscript = 50258;
    static constexpr int firstLanguage = 50259;  // "en"
    static constexpr int lastLanguage = 50358;   // "yue"
    static constexpr int translate = 50359;
    static constexpr int transcribe = 50360;
    static constexpr int startOfPrevious = 50362;
    static constexpr int noSpeech = 50363;
    static constexpr int noTimestamps = 50364;
    static constexpr int blank = 220;  // " "
};

// The language code of a language token ("en" for 50259), and the token of a code.
std::string_view languageCode(int token);
std::optional<int> languageToken(std::string_view code);

struct DecodingOptions {
    bool translate = false;
    std::optional<std::string> language;  // forced when set and known; otherwise detected
    float temperature = 0.0f;
    float temperatureIncrement = 0.2f;
    int fallbacks = 0;
    int sampleLength = 224;
    int topK = 5;
    std::vector<int> promptTokens;  // text of earlier windows, after <|startofprev|>
    std::vector<int> prefixTokens;  // forced after the no-timestamps token
    bool suppressBlank = false;     // no blank or end token as the first token
    std::vector<int> suppressedTokens;
    std::optional<float> compressionRatioThreshold;
    std::optional<float> averageLogProbabilityThreshold;
    std::optional<float> firstTokenLogProbabilityThreshold;
    std::optional<float> noSpeechThreshold;
    std::uint32_t seed = 0;  // of the sampling at temperatures above 0
};

struct DecodedWindow {
    std::vector<int> tokens;  // the sampled text tokens, the end token excluded
    std::string text;         // their text, trimmed
    std::string language;
    float averageLogProbability = 0;
    float firstTokenLogProbability = 0;
    float compressionRatio = 0;
    float noSpeechProbability = 0;
    float temperature = 0;
    bool ended = false;  // the end token came before the sample length
};

// The UTF-8 text of text tokens.
using Detokenizer = std::function<std::string(std::span<const int> tokens)>;

// len(utf8) / len(zlib compress(utf8)) at zlib's default level; 0 for an empty text.
float compressionRatio(std::string_view text);

// Decodes the window the decoder listens to. Checks the stop flag between tokens.
DecodedWindow decodeWindow(TokenDecoder& decoder, const DecodingOptions& options, const Detokenizer& detokenize,
                           const StopFlag& stop);

}  // namespace lark::engines::whisper
