#pragma once
// Live segmentation: the pure functions by which live dictation cuts the growing recording at
// pauses (frame levels, an adaptive silence threshold, the cut point, a speech test), the text
// functions that join, split and chunk the transcript, and the record of the committed and the
// open text. No state; safe on any thread.
//
// Audio is 16 kHz mono; positions are sample indices into the recording. A frame is 1600 samples
// (100 ms); a level is the root mean square of the samples (full scale 1.0), summed in single
// precision.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

// The transcript of one live dictation. The live text is joinText(settled, open).
struct DictationSession {
    std::string settled;  // the text of the audio before the last cut
    std::string open;     // the text of the audio after the last cut, replaced on every pass
    bool operator==(const DictationSession&) const = default;
};

inline constexpr std::size_t frameLength = 1600;

// The level of each whole frame from `from` (frames start at from + k * 1600 and end at or
// before `to`); a trailing part shorter than a frame is ignored.
std::vector<float> frameLevels(std::span<const float> samples, std::size_t from, std::size_t to);

// One fifth of the 90th-percentile level, never below 0.004. `levels` must not be empty.
float silenceThreshold(std::span<const float> levels);

// Where the pending audio from `from` to `to` may be cut: at `to` when its last 0.6 s are quiet,
// else, once 8 s are pending, at the centre of the quietest frame of the last 3 s (without the
// last 0.3 s). Never before 1 s is pending. An absolute sample index.
std::optional<std::size_t> cutPoint(std::span<const float> samples, std::size_t from,
                                    std::size_t to);

// The level of samples[offset, offset + count); count must not be 0.
float rootMeanSquare(std::span<const float> samples, std::size_t offset, std::size_t count);

// Whether the loudest frame (or the part after the last whole frame) reaches 0.008.
bool containsSpeech(std::span<const float> samples);

// Both texts trimmed of white space and line breaks and joined by one space; an empty side is
// dropped.
std::string joinText(std::string_view a, std::string_view b);

// The text split after every ".", "!" and "?", each piece trimmed, empty pieces dropped.
std::vector<std::string> splitSentences(std::string_view text);

// The trimmed text in chunks of whole sentences of at most `maxLength` user-perceived
// characters; a longer sentence is a chunk of its own. A sentence ends at ".", "!" or "?" followed
// by white space or the end of the text (so "3.5", "e.g.", "example.com" and "..." are never
// cut). Each chunk is the original text from its first sentence to its last.
std::vector<std::string> chunkText(std::string_view text, std::size_t maxLength);

}  // namespace lark
