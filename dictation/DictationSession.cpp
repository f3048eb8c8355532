/*
 * Measures loudness in fixed frames to choose cut positions and to tell speech from silence, and
 * joins, splits and chunks text. The audio side rests on rootMeanSquare: frameLevels applies it
 * frame by frame, cutPoint judges those levels against silenceThreshold, and containsSpeech
 * compares the loudest with a fixed level. Splitting and chunking share sentenceSpans, which works
 * on byte ranges of the text, and differ in the rule for where a sentence ends.
 */
#include "dictation/DictationSession.hpp"

#include "base/TextBreaks.hpp"
#include "base/TextTrim.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace lark {

namespace {

constexpr std::size_t oneSecond = 16000;
constexpr std::size_t quietTailFrames = 6;        // 0.6 s
constexpr std::size_t forcedCutSpan = 8 * oneSecond;
// A forced cut looks at frames n - 30 through n - 4: the last 3 s without the last 0.3 s.
constexpr std::size_t searchFrames = 30;
constexpr std::size_t spareFrames = 4;
constexpr float speechLevel = 0.008f;

// A range of bytes of a text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
};

std::string_view slice(std::string_view text, Span span) {
    return text.substr(span.begin, span.end - span.begin);
}

// The pointer difference is an offset into `text` only because trimmedView returns a view of the
// same buffer. For "A. B." the range 2 to 5 becomes 3 to 5; pure white space becomes an empty
// range.
Span trimmedSpan(std::string_view text, Span span) {
    const auto inner = trimmedView(slice(text, span));
    const auto begin = static_cast<std::size_t>(inner.data() - text.data());
    return {begin, begin + inner.size()};
}

// Counts grapheme clusters, not bytes: "ä" is one character though it takes two or more bytes in
// UTF-8.
std::size_t characterCount(std::string_view text) {
    TextBreaks graphemes(TextBreaks::Unit::character, text);
    std::size_t count = 0;
    graphemes.forEach([&](std::size_t, std::size_t) { ++count; });
    return count;
}

// Whether white space, or the end of the text, follows the byte offset.
bool atWordEnd(std::string_view text, std::size_t offset) {
    // Trimming moves the start of `rest` only when white space leads it, so comparing the two
    // starts answers the question. After the period of "3.5" both start at the "5", and the result
    // is false.
    const auto rest = text.substr(offset);
    const auto inner = trimmedView(rest);
    return inner.empty() || inner.data() != rest.data();
}

// Where sentences end: after every terminator (splitSentences), or only after one that white
// space or the end of the text follows, so that "3.5", "e.g.", "example.com" and "..." stay whole.
enum class SentenceEnd { everyTerminator, beforeWhiteSpace };

// The sentences of the text, as byte ranges of it, each trimmed; empty ones dropped.
std::vector<Span> sentenceSpans(std::string_view text, SentenceEnd rule) {
    std::vector<Span> pieces;
    auto add = [&](Span piece) {
        piece = trimmedSpan(text, piece);
        if (!piece.empty()) pieces.push_back(piece);
    };
    std::size_t pieceStart = 0;
    TextBreaks graphemes(TextBreaks::Unit::character, text);
    graphemes.forEach([&](std::size_t begin, std::size_t end) {
        // The terminators are single bytes, so any longer cluster can be passed over without
        // looking at it.
        if (end - begin != 1) return;
        const char c = text[begin];
        if (c != '.' && c != '!' && c != '?') return;
        if (rule == SentenceEnd::beforeWhiteSpace && !atWordEnd(text, end)) return;
        // "Wait..." gives "Wait.", "." and "." under everyTerminator, but stays one piece under
        // beforeWhiteSpace, where the first two periods never get this far.
        add({pieceStart, end});
        pieceStart = end;
    });
    // Text after the last terminator is a piece too, so an unfinished sentence is not lost.
    add({pieceStart, text.size()});
    return pieces;
}

}  // namespace

float rootMeanSquare(std::span<const float> samples, std::size_t offset, std::size_t count) {
    float sum = 0.0f;
    for (float s : samples.subspan(offset, count)) sum += s * s;
    return std::sqrt(sum / static_cast<float>(count));
}

std::vector<float> frameLevels(std::span<const float> samples, std::size_t from, std::size_t to) {
    std::vector<float> levels;
    // The difference is unsigned and would wrap for a reversed range.
    if (to <= from) return levels;
    const std::size_t frames = (to - from) / frameLength;
    levels.reserve(frames);
    for (std::size_t k = 0; k < frames; ++k) {
        levels.push_back(rootMeanSquare(samples, from + k * frameLength, frameLength));
    }
    return levels;
}

// Sorts a copy only as far as needed, since the caller's levels must stay in time order. With 25
// levels the index is 22, the third loudest: a level of 0.05 there gives a threshold of 0.01,
// while 0.01 would give 0.002 and is raised to 0.004.
float silenceThreshold(std::span<const float> levels) {
    std::vector<float> sorted(levels.begin(), levels.end());
    const std::size_t n = sorted.size();
    const auto percentile = static_cast<std::size_t>(static_cast<float>(n) * 0.9f);
    const std::size_t index = std::min(n - 1, percentile);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index),
                     sorted.end());
    return std::max(0.2f * sorted[index], 0.004f);
}

std::optional<std::size_t> cutPoint(std::span<const float> samples, std::size_t from,
                                    std::size_t to) {
    // The order is tested before the subtraction, which would wrap otherwise. From here on at
    // least one second is pending, which makes 10 frames or more.
    if (to < from || to - from < oneSecond) return std::nullopt;
    const std::size_t span = to - from;
    const auto levels = frameLevels(samples, from, to);
    if (levels.empty()) return std::nullopt;
    const float threshold = silenceThreshold(levels);
    const std::size_t n = levels.size();

    // All of the last 6 whole frames must lie strictly below the threshold. Steady noise at 0.02
    // gives a threshold of 0.004 and so never counts as quiet; only the forced cut below can
    // divide it.
    if (n >= quietTailFrames &&
        std::all_of(levels.end() - quietTailFrames, levels.end(),
                    [&](float level) { return level < threshold; })) {
        return to;
    }
    if (span < forcedCutSpan) return std::nullopt;

    // At least 8 s are pending here, so n is 80 or more and n - spareFrames cannot wrap. With n =
    // 80, frames 50 through 76 are compared.
    const std::size_t first = n < searchFrames ? 0 : n - searchFrames;
    const std::size_t last = n - spareFrames;
    std::size_t best = first;
    for (std::size_t i = first + 1; i <= last; ++i) {
        // The strict comparison keeps the earliest of equally quiet frames.
        if (levels[i] < levels[best]) best = i;
    }
    // With `from` 0 and best frame 60 this is 96000 + 800 = 96800, the middle of the frame, which
    // keeps the cut away from louder neighbours.
    return from + best * frameLength + frameLength / 2;
}

bool containsSpeech(std::span<const float> samples) {
    if (samples.empty()) return false;
    // Less than one frame gives no levels, and the max_element result below could then not be
    // dereferenced.
    if (samples.size() < frameLength) {
        return rootMeanSquare(samples, 0, samples.size()) >= speechLevel;
    }
    const auto levels = frameLevels(samples, 0, samples.size());
    float loudest = *std::max_element(levels.begin(), levels.end());
    const std::size_t whole = levels.size() * frameLength;
    if (whole < samples.size()) {
        // The remainder is averaged over its own length, so a short burst of speech at the very
        // end is not missed.
        loudest = std::max(loudest, rootMeanSquare(samples, whole, samples.size() - whole));
    }
    return loudest >= speechLevel;
}

std::string joinText(std::string_view a, std::string_view b) {
    const auto left = trimmedView(a);
    const auto right = trimmedView(b);
    if (left.empty()) return std::string(right);
    if (right.empty()) return std::string(left);
    std::string joined;
    joined.reserve(left.size() + 1 + right.size());
    joined.append(left).append(" ").append(right);
    return joined;
}

std::vector<std::string> splitSentences(std::string_view text) {
    std::vector<std::string> sentences;
    for (const auto& piece : sentenceSpans(text, SentenceEnd::everyTerminator)) sentences.emplace_back(slice(text, piece));
    return sentences;
}

std::vector<std::string> chunkText(std::string_view text, std::size_t maxLength) {
    const auto trimmed = trimmedView(text);
    if (trimmed.empty()) return {};
    // A text that fits, the exact limit included, is returned whole without looking for sentences.
    if (characterCount(trimmed) <= maxLength) return {std::string(trimmed)};

    // Chunks are cut from the text itself, only where a sentence ends before white space, so
    // what stood between two sentences of one chunk (a line break) stays as it was and nothing
    // like "3.5" or "example.com" is ever cut in two.
    std::vector<std::string> chunks;
    Span current;
    for (const auto& sentence : sentenceSpans(trimmed, SentenceEnd::beforeWhiteSpace)) {
        // Sentences are gathered greedily, and the whole range is counted again, so the white
        // space between them counts too. With maxLength 10, "One. Two. Three." first gathers "One.
        // Two." (9 characters); adding the third would make 16, so "Three." starts a new chunk.
        const Span candidate = current.empty() ? sentence : Span{current.begin, sentence.end};
        // Without the test for an empty `current`, a first sentence over the limit would put an
        // empty chunk in front of itself.
        if (!current.empty() && characterCount(slice(trimmed, candidate)) > maxLength) {
            chunks.emplace_back(slice(trimmed, current));
            current = sentence;
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) chunks.emplace_back(slice(trimmed, current));
    return chunks;
}

}  // namespace lark
