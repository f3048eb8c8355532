/*
 * Turns the audio window a TokenDecoder listens to into text with quality scores. decodeWindow
 * makes one or more attempts through decodeOnce at rising temperatures, checking each result
 * against the optional thresholds. An attempt restarts the decoder, feeds it the start and forced
 * tokens, then samples one token at a time from a local copy of the logits. The no-speech score
 * and the language must be read from the logits of the start token, before masking overwrites
 * those entries. The random generator is shared by the attempts, while the decoder state is
 * rebuilt for each.
 */
#include "engines/whisper/WhisperDecoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "engines/compute/FiniteCheck.hpp"
#include "engines/compute/LogitKernels.hpp"

namespace lark::engines::whisper {

namespace {

// The position in this table is the token's offset from firstLanguage, so the order is part of the
// token numbering: "de" at index 2 is token 50261. The assertion below checks the count, not the
// order.
constexpr std::array<std::string_view, 100> languages{
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
static_assert(WhisperTokens::firstLanguage + languages.size() - 1 == WhisperTokens::lastLanguage);

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Refuses logits that hold a NaN or +∞ (−∞ is a token masked out).
void requireFinite(std::span<const float> logits) {
    if (const auto bad = firstNonFinite(logits, true)) {
        throw EngineError("the decoder's logit of token " + std::to_string(*bad) +
                          " is not a number (NaN or an infinity): the model's computation broke down");
    }
}

// log_softmax(logits)[token] over logits that passed requireFinite: the shift is the largest
// logit plus the log of Σ e^(x − largest), summed in double. NaN when every logit is −∞.
float logSoftmaxAt(std::span<const float> logits, int token) {
    // With everything masked, −∞ − −∞ has no value, so that case is answered before the sum.
    // Otherwise two equal logits of 0 give top 0, sum 2 and a shift of about 0.693, hence −0.693
    // for either token.
    const float top = logits[firstLargest(logits.data(), logits.size())];
    if (top == minusInfinity) return std::numeric_limits<float>::quiet_NaN();
    const double sum = expSum(logits.data(), logits.size(), top);
    const auto shift = static_cast<float>(double(top) + std::log(sum));
    return logits[static_cast<std::size_t>(token)] - shift;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The first of the largest values (logits that passed requireFinite).
int argmax(std::span<const float> values) { return static_cast<int>(firstLargest(values.data(), values.size())); }

// Samples from softmax(logits / temperature) restricted to the k largest.
int sampleTopK(std::span<const float> logits, float temperature, int k, std::mt19937& random) {
    // Sorts token ids instead of the logits, so the drawn index maps back to a token. k is clamped
    // to between 1 and the vocabulary size. The comparison needs logits free of NaN, which the
    // caller has checked, and the division below needs a temperature above 0.
    std::vector<int> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    const auto keep = static_cast<std::size_t>(std::clamp(k, 1, static_cast<int>(logits.size())));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](int a, int b) { return logits[a] > logits[b]; });
    order.resize(keep);
    std::vector<double> weights;
    // Weights are taken relative to the largest logit, which keeps the exponentials at or below 1.
    // Logits 3 and 2 at temperature 0.5 weigh 1 and e^−2, about 0.135; a masked token weighs 0.
    // The distribution normalizes them itself.
    for (const int t : order) weights.push_back(std::exp((double(logits[t]) - logits[order.front()]) / temperature));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    return order[pick(random)];
}

struct SotScores {
    float noSpeech = 0;
    int language = WhisperTokens::firstLanguage;
};

DecodedWindow decodeOnce(TokenDecoder& decoder, const DecodingOptions& options, float temperature,
                         const Detokenizer& detokenize, const StopFlag& stop, std::mt19937& random) {
    using T = WhisperTokens;
    decoder.restart();
    std::vector<int> start;
    if (!options.promptTokens.empty()) {
        start.push_back(T::startOfPrevious);
        // Keeps the end of the prompt, the part nearest this window, and leaves room for the
        // forced and sampled tokens. A capacity of 448 keeps at most 223 prompt tokens, which
        // makes 225 with the two start tokens.
        const auto keep = std::min<std::size_t>(options.promptTokens.size(),
                                                static_cast<std::size_t>(decoder.capacity() / 2 - 1));
        start.insert(start.end(), options.promptTokens.end() - static_cast<std::ptrdiff_t>(keep),
                     options.promptTokens.end());
    }
    start.push_back(T::startOfTranscript);
    std::vector<float> logits;
    for (const int token : start) {
        const auto out = decoder.next(token);
        // Only the logits after the last token, startOfTranscript, outlive this loop. They are
        // copied because the sampling loop writes its masks into them.
        logits.assign(out.begin(), out.end());
    }

    // At the start token: the no-speech probability over the whole vocabulary, and the language.
    DecodedWindow result;
    result.temperature = temperature;
    requireFinite(logits);
    result.noSpeechProbability = std::exp(logSoftmaxAt(logits, T::noSpeech));
    // A code missing from the table gives no token here, so it falls through to detection just as
    // an unset language does.
    auto language = options.language ? languageToken(*options.language) : std::nullopt;
    if (!language) {
        const std::span<const float> scores(logits.data() + T::firstLanguage, languages.size());
        language = T::firstLanguage + argmax(scores);
    }
    result.language = std::string(languageCode(*language));

    // The order is fixed: language, task, no timestamps, then the prefix. Plain English
    // transcription feeds 50259, 50360, 50364.
    std::vector<int> forced{*language, options.translate ? T::translate : T::transcribe, T::noTimestamps};
    forced.insert(forced.end(), options.prefixTokens.begin(), options.prefixTokens.end());
    for (const int token : forced) {
        stop.throwIfSet();
        // A prefix too long for the decoder is cut here without an error, and sampling goes on
        // from the last logits obtained.
        if (decoder.position() >= decoder.capacity()) break;
        const auto out = decoder.next(token);
        logits.assign(out.begin(), out.end());
    }

    double sum = 0;
    for (int i = 0; i < options.sampleLength; ++i) {
        stop.throwIfSet();
        // Only text and the end token are sampled: no further special or timestamp token.
        std::fill(logits.begin() + T::endOfText + 1, logits.end(), minusInfinity);
        for (const int token : options.suppressedTokens) {
            // The ids come from the caller's options, so those outside the vocabulary are skipped
            // instead of writing out of bounds.
            if (token >= 0 && static_cast<std::size_t>(token) < logits.size()) logits[static_cast<std::size_t>(token)] = minusInfinity;
        }
        // Applies to the first token alone. With the end token masked too, the window cannot end
        // before one token has been sampled.
        if (i == 0 && options.suppressBlank) {
            logits[T::blank] = minusInfinity;
            logits[T::endOfText] = minusInfinity;
        }
        requireFinite(logits);
        const int token = temperature > 0 ? sampleTopK(logits, temperature, options.topK, random) : argmax(logits);
        // Scored on the masked logits without dividing by the temperature, so attempts at
        // different temperatures can be held to the same thresholds.
        const float logProbability = logSoftmaxAt(logits, token);
        sum += logProbability;
        if (i == 0) result.firstTokenLogProbability = logProbability;
        if (token == T::endOfText) {
            result.ended = true;
            break;
        }
        result.tokens.push_back(token);
        // The token just stored is not fed back when no further one will be sampled, which saves a
        // decoder step. A full decoder stops here as well, leaving `ended` false.
        if (i + 1 == options.sampleLength || decoder.position() >= decoder.capacity()) break;
        const auto out = decoder.next(token);
        logits.assign(out.begin(), out.end());
    }
    // The 1 stands for the end token, whose log-probability is in the sum: three text tokens and
    // the end token divide by 4. It also keeps the divisor above zero when nothing was sampled.
    result.averageLogProbability = static_cast<float>(sum / static_cast<double>(result.tokens.size() + 1));
    result.text = trimmed(detokenize(result.tokens));
    result.compressionRatio = compressionRatio(result.text);
    return result;
}

}  // namespace

// Tokens outside the language range give an empty view. Other results point at string literals and
// stay valid for the whole run.
std::string_view languageCode(int token) {
    if (token < WhisperTokens::firstLanguage || token > WhisperTokens::lastLanguage) return {};
    return languages[static_cast<std::size_t>(token - WhisperTokens::firstLanguage)];
}

// Exact, case-sensitive match; a code that is not in the table gives nullopt.
std::optional<int> languageToken(std::string_view code) {
    const auto found = std::find(languages.begin(), languages.end(), code);
    if (found == languages.end()) return std::nullopt;
    return WhisperTokens::firstLanguage + static_cast<int>(found - languages.begin());
}

float compressionRatio(std::string_view text) {
    if (text.empty()) return 0.0f;
    // compressBound gives the worst-case size, so the buffer cannot be too small. compress then
    // overwrites `size` with the bytes really written, which is the divisor below: 200 bytes
    // packed into 50 give 4.0, and repetitive text scores high.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) != Z_OK) {
        throw EngineError("zlib could not compress a transcript");
    }
    return static_cast<float>(static_cast<double>(text.size()) / static_cast<double>(size));
}

DecodedWindow decodeWindow(TokenDecoder& decoder, const DecodingOptions& options, const Detokenizer& detokenize,
                           const StopFlag& stop) {
    // Seeded once per window and not per attempt: later attempts draw on from where the earlier
    // ones stopped, and the same seed and logits repeat the same result.
    std::mt19937 random(options.seed);
    DecodedWindow result;
    // Makes at most fallbacks + 1 attempts, a negative count being taken as 0. With the default
    // temperatures and two fallbacks they run at 0, 0.2 and 0.4.
    for (int attempt = 0; attempt <= std::max(0, options.fallbacks); ++attempt) {
        const float temperature = options.temperature + static_cast<float>(attempt) * options.temperatureIncrement;
        result = decodeOnce(decoder, options, temperature, detokenize, stop, random);
        bool again = false;
        // An unset threshold asks for nothing. The comparisons are strict, so a value equal to its
        // threshold passes, and one miss is enough for another attempt.
        if (options.compressionRatioThreshold && result.compressionRatio > *options.compressionRatioThreshold) again = true;
        if (options.averageLogProbabilityThreshold && result.averageLogProbability < *options.averageLogProbabilityThreshold) {
            again = true;
        }
        if (options.firstTokenLogProbabilityThreshold &&
            result.firstTokenLogProbability < *options.firstTokenLogProbabilityThreshold) {
            again = true;
        }
        // Silence: nothing better comes of another try.
        if (options.noSpeechThreshold && options.averageLogProbabilityThreshold &&
            result.noSpeechProbability > *options.noSpeechThreshold &&
            result.averageLogProbability < *options.averageLogProbabilityThreshold) {
            // This overrides all three checks above, the compression ratio included, so it has to
            // come after them.
            again = false;
        }
        if (!again) break;
    }
    // When the attempts run out, the last one is returned even if it misses the thresholds;
    // earlier results are not kept for comparison.
    return result;
}

}  // namespace lark::engines::whisper
