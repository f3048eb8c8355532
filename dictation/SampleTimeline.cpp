/*
 * Mixes audio sources into one sample buffer and lets overlapping sessions each take their own
 * stretch of it. Every source has a lane with an absolute write position, and base_ is the
 * absolute position of the first sample still held. What lies before the lowest open lane is
 * final, and sessions start, count and take snapshots by that mark. Samples are stored only while
 * a session exists; ending one frees what no other session needs, and ending the last resets the
 * positions.
 */
#include "dictation/SampleTimeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace lark {

void SampleTimeline::open(AudioSource source) {
    auto& l = lane(source);
    if (l.open) return;
    // Never back over what the source wrote before it closed: its blocks may still stand ahead
    // of the others.
    l.position = std::max(finalEnd(), l.position);
    // Set last, because finalEnd() above must see only the other lanes. With this lane at 100 and
    // another at 500, opening gives 500; counted as open, it would have pulled the minimum down to
    // 100.
    l.open = true;
}

void SampleTimeline::close(AudioSource source) { lane(source).open = false; }

bool SampleTimeline::isOpen(AudioSource source) const { return lane(source).open; }

// With open lanes at 4800 and 3200 the result is 3200, since the slower source may still add to
// anything after that. With no lane open, nothing can change any more.
std::uint64_t SampleTimeline::finalEnd() const {
    auto result = std::numeric_limits<std::uint64_t>::max();
    bool any = false;
    for (const auto& l : lanes_) {
        if (l.open) {
            result = std::min(result, l.position);
            any = true;
        }
    }
    return any ? result : end();
}

void SampleTimeline::write(AudioSource source, std::span<const float> block) {
    auto& l = lane(source);
    if (!l.open || sessions_.empty()) return;
    // A lane never stands past the end: it opens at the final end, and another lane moves it up
    // to no further than its own position.
    const auto offset = static_cast<std::size_t>(l.position - base_);
    // The part that meets existing samples is added to them and the rest is appended: with 1000
    // samples held, offset 800 and a block of 500, 200 are mixed in and 300 extend the buffer.
    const auto overlap = std::min(block.size(), samples_.size() - offset);
    for (std::size_t i = 0; i < overlap; ++i) samples_[offset + i] += block[i];
    samples_.insert(samples_.end(), block.begin() + static_cast<std::ptrdiff_t>(overlap),
                    block.end());
    const auto sourceIndex = static_cast<std::size_t>(source);
    // Must run before the position advances, as the energy belongs where the block began.
    for (auto& entry : sessions_) addEnergy(entry.second, sourceIndex, l.position, block);
    l.position += block.size();

    for (auto& other : lanes_) {
        if (&other == &l || !other.open) continue;
        // A stalled source would hold back the final end for everyone, so it is moved up and its
        // next block lands later. Adding maxLag on the left avoids unsigned wrap-around while
        // l.position is still small.
        if (other.position + maxLag < l.position) other.position = l.position - maxLag;
    }
}

void SampleTimeline::addEnergy(Session& session, std::size_t source, std::uint64_t from,
                               std::span<const float> block) {
    // A block that began before the session counts only from the session's start.
    std::size_t i = from < session.start
                        ? static_cast<std::size_t>(std::min<std::uint64_t>(
                              block.size(), session.start - from))
                        : 0;
    // Nothing falls within the session, so the source is not marked as having written.
    if (i == block.size()) return;
    session.wrote[source] = true;
    auto& track = session.energy[source];
    auto position = from + i - session.start;  // in the session
    while (i < block.size()) {
        const auto frame = static_cast<std::size_t>(position / samplesPerFrame);
        // Takes what is left of the block or of the frame, whichever is shorter. If frames had 100
        // samples, 120 samples from position 250 would put 50 into frame 2 and 70 into frame 3.
        const auto inFrame = std::min<std::uint64_t>(block.size() - i,
                                                     (frame + 1) * samplesPerFrame - position);
        if (track.size() <= frame) track.resize(frame + 1, 0.0f);
        float sum = 0;
        for (std::size_t k = 0; k < inFrame; ++k) sum += block[i + k] * block[i + k];
        track[frame] += sum;
        i += static_cast<std::size_t>(inFrame);
        position += inFrame;
    }
}

platform::SourceLevels SampleTimeline::levelsOf(const Session& session, std::size_t samples) {
    platform::SourceLevels levels;
    levels.frameDuration = static_cast<float>(samplesPerFrame) / 16000.0f;
    // Rounded up, so a partly filled last frame gets a level too.
    const auto frames = (samples + samplesPerFrame - 1) / samplesPerFrame;
    const auto rms = [&](std::size_t source) {
        std::vector<float> track;
        // An empty track means the source wrote nothing in this session, unlike a track of zeros.
        if (!session.wrote[source]) return track;
        track.assign(frames, 0.0f);
        const auto& energy = session.energy[source];
        for (std::size_t f = 0; f < frames && f < energy.size(); ++f) {
            // The last frame may be short; as f is below `frames`, the length is at least 1 and
            // the division is defined.
            const auto length = std::min(samplesPerFrame, samples - f * samplesPerFrame);
            track[f] = std::sqrt(energy[f] / static_cast<float>(length));
        }
        return track;
    };
    levels.microphone = rms(static_cast<std::size_t>(AudioSource::microphone));
    levels.systemAudio = rms(static_cast<std::size_t>(AudioSource::systemAudio));
    return levels;
}

std::uint64_t SampleTimeline::beginSession() {
    const auto id = nextSession_++;
    sessions_.emplace(id, Session{finalEnd(), {}, {}});
    return id;
}

SessionRecording SampleTimeline::endSession(std::uint64_t session) {
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return {};
    // Moved out before the erase because the levels are computed from it at the end.
    const auto ended = std::move(it->second);
    const auto start = ended.start;
    sessions_.erase(it);
    const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(start - base_);

    SessionRecording result;
    if (sessions_.empty()) {
        // The last reader: everything is handed over and the timeline starts afresh.
        if (start == base_) {
            // When the session spans the whole buffer, it is handed over without copying.
            result.samples = std::exchange(samples_, {});
        } else {
            result.samples.assign(first, samples_.end());
            samples_.clear();
        }
        base_ = 0;
        // Positions must restart together with base_; open lanes stay open.
        for (auto& l : lanes_) l.position = 0;
    } else {
        // Other sessions go on, so this one gets only final samples.
        const auto stop = std::max(start, finalEnd());
        result.samples.assign(first, samples_.begin() + static_cast<std::ptrdiff_t>(stop - base_));
        auto earliest = std::numeric_limits<std::uint64_t>::max();
        for (const auto& entry : sessions_) earliest = std::min(earliest, entry.second.start);
        // Trimming comes after the copy, because erasing invalidates `first`.
        trimTo(earliest);
    }
    result.levels = levelsOf(ended, result.samples.size());
    return result;
}

void SampleTimeline::trimTo(std::uint64_t position) {
    if (position <= base_) return;
    samples_.erase(samples_.begin(),
                   samples_.begin() + static_cast<std::ptrdiff_t>(position - base_));
    // base_ moves by exactly the number of samples erased, so absolute positions stay valid.
    base_ = position;
}

std::size_t SampleTimeline::count(std::uint64_t session) const {
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return 0;
    const auto fin = finalEnd();
    return fin > it->second.start ? static_cast<std::size_t>(fin - it->second.start) : 0;
}

AudioSnapshot SampleTimeline::snapshot(std::uint64_t session, std::size_t from) const {
    const auto total = count(session);
    AudioSnapshot result;
    result.start = std::min(from, total);
    // Also the way out for an unknown session, whose total is 0, so the lookup below cannot throw.
    if (result.start == total) return result;
    const auto origin = sessions_.at(session).start - base_;
    result.samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(origin + result.start),
                          samples_.begin() + static_cast<std::ptrdiff_t>(origin + total));
    return result;
}

}  // namespace lark
