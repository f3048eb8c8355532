/*
 * Turns two loudness tracks into speaker segments without looking at the samples. Both tracks are
 * brought to decibels and one common length, and each gets its own activity threshold. Every frame
 * is then given to the user, the others or no one, and each side's frames are joined into segments
 * separately. process() is a cancellable wrapper round timeline(), which keeps no state between
 * calls.
 */
#include "dictation/SourceLevelDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/Localization.hpp"

namespace lark {

using platform::DiarizationTimeline;
using platform::DiarizedSpeaker;
using platform::SpeakerSegment;

namespace {

constexpr TextPair userName{"Me", "Ich"};
constexpr TextPair othersName{"Others", "Andere"};

// Equals 20 × log10(10⁻⁵), so the levels just above the cut-off in decibels() join this floor
// without a jump.
constexpr float digitalSilenceDb = -100;

// The track in decibels relative to full scale, `frames` long (missing frames are silent).
std::vector<float> decibels(const std::vector<float>& levels, std::size_t frames) {
    std::vector<float> db(frames, digitalSilenceDb);
    for (std::size_t f = 0; f < frames && f < levels.size(); ++f) {
        // NaN and anything below 10⁻⁵ count as silence.
        if (levels[f] > 1e-5f) db[f] = 20 * std::log10(levels[f]);
    }
    return db;
}

// Takes a copy because nth_element reorders it. With 200 frames the floor is the value at sorted
// index 20: -58 dB gives a threshold of -46, while -100 gives -88, raised to -60, and -30 gives
// -18, lowered to -35.
float activityThreshold(std::vector<float> db) {
    if (db.empty()) return SourceLevelDiarizer::silenceDb;
    const auto tenth = db.begin() + static_cast<std::ptrdiff_t>(db.size() / 10);
    std::nth_element(db.begin(), tenth, db.end());
    return std::clamp(*tenth + SourceLevelDiarizer::thresholdAboveNoiseDb,
                      SourceLevelDiarizer::silenceDb, SourceLevelDiarizer::speechDb);
}

// Rounds to the nearest frame, so a quotient just under 3 still gives 3. The duration must be
// above zero, which timeline() checks first.
std::size_t framesOf(float seconds, float frameDuration) {
    return static_cast<std::size_t>(std::lround(seconds / frameDuration));
}

// The stretches of `speaking` frames as segments, with pauses of up to `bridge` frames closed and
// stretches shorter than `shortest` frames dropped.
std::vector<SpeakerSegment> segments(const std::vector<bool>& speaking, int index,
                                     std::size_t bridge, std::size_t shortest,
                                     float frameDuration) {
    std::vector<SpeakerSegment> out;
    const auto keep = [&](std::size_t start, std::size_t end) {
        // Measured after bridging, so closed pauses count: single frames at 10 and 12 become [10,
        // 13), long enough for a minimum of 3.
        if (end - start < shortest) return;
        out.push_back({index, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end),
                       frameDuration, true});
    };
    bool open = false;
    std::size_t start = 0, end = 0;  // the stretch being built: [start, end)
    for (std::size_t f = 0; f < speaking.size(); ++f) {
        if (!speaking[f]) continue;
        // Since `end` is exclusive, f - end is the number of silent frames between. After [10, 15)
        // with a bridge of 20, frame 35 extends the stretch and frame 36 starts a new one.
        if (open && f - end <= bridge) {
            end = f + 1;
            continue;
        }
        if (open) keep(start, end);
        open = true;
        start = f;
        end = f + 1;
    }
    // A stretch still open at the last frame has no later frame to close it.
    if (open) keep(start, end);
    return out;
}

}  // namespace

runtime::Task<DiarizationTimeline> SourceLevelDiarizer::process(std::vector<float>, int,
                                                                platform::SourceLevels levels) {
    co_await runtime::throwIfCancelled();
    co_return timeline(levels);
}

DiarizationTimeline SourceLevelDiarizer::timeline(const platform::SourceLevels& levels) {
    if (levels.microphone.empty() || levels.systemAudio.empty()) return {};
    // Written as a negation so that NaN is turned away too.
    if (!(levels.frameDuration > 0)) return {};
    const auto frames = std::max(levels.microphone.size(), levels.systemAudio.size());
    const auto mic = decibels(levels.microphone, frames);
    const auto system = decibels(levels.systemAudio, frames);
    const float micThreshold = activityThreshold(mic);
    const float systemThreshold = activityThreshold(system);
    const auto window = framesOf(echoWindowSeconds, levels.frameDuration);

    std::vector<bool> user(frames, false), others(frames, false);
    for (std::size_t f = 0; f < frames; ++f) {
        // The loudest the computer played around this frame: what an echo in it may stem from.
        const auto from = f > window ? f - window : 0;
        // Clipped at both ends of the recording; with a window of 4, frame 10 looks at frames 6 to
        // 14.
        const auto to = std::min(frames, f + window + 1);
        const float played = *std::max_element(system.begin() + static_cast<std::ptrdiff_t>(from),
                                                system.begin() + static_cast<std::ptrdiff_t>(to));
        // With both thresholds passed, -30 dB against -40 played is the user, but against -34 it
        // is not. The fallback tests the computer's level in this frame alone, so a late echo
        // after its sound has stopped goes to no one.
        if (mic[f] >= micThreshold && mic[f] >= played + marginDb) {
            user[f] = true;
        } else if (system[f] >= systemThreshold) {
            others[f] = true;
        }
    }

    const auto bridge = framesOf(bridgeSeconds, levels.frameDuration);
    const auto shortest = std::max<std::size_t>(1, framesOf(shortestSeconds, levels.frameDuration));
    DiarizationTimeline result;
    // Each side is bridged on its own, so a user segment can span a short pause in which the
    // others spoke, and the two lists may overlap in time.
    const auto add = [&](const std::vector<bool>& speaking, int index, const TextPair& name) {
        auto found = segments(speaking, index, bridge, shortest, levels.frameDuration);
        if (!found.empty()) result.speakers.push_back({localizedText(name), std::move(found)});
    };
    add(user, userIndex, userName);
    add(others, othersIndex, othersName);
    return result;
}

}  // namespace lark
