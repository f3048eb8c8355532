#include "dictation/SampleTimeline.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace lark {

void SampleTimeline::open(AudioSource source) {
    auto& l = lane(source);
    if (l.open) return;
    // Never back over what the source wrote before it closed: its blocks may still stand ahead
    // of the others.
    l.position = std::max(finalEnd(), l.position);
    l.open = true;
}

void SampleTimeline::close(AudioSource source) { lane(source).open = false; }

bool SampleTimeline::isOpen(AudioSource source) const { return lane(source).open; }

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
    const auto overlap = std::min(block.size(), samples_.size() - offset);
    for (std::size_t i = 0; i < overlap; ++i) samples_[offset + i] += block[i];
    samples_.insert(samples_.end(), block.begin() + static_cast<std::ptrdiff_t>(overlap),
                    block.end());
    l.position += block.size();

    for (auto& other : lanes_) {
        if (&other == &l || !other.open) continue;
        if (other.position + maxLag < l.position) other.position = l.position - maxLag;
    }
}

std::uint64_t SampleTimeline::beginSession() {
    const auto id = nextSession_++;
    sessions_.emplace(id, finalEnd());
    return id;
}

std::vector<float> SampleTimeline::endSession(std::uint64_t session) {
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return {};
    const auto start = it->second;
    sessions_.erase(it);
    const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(start - base_);

    if (sessions_.empty()) {
        // The last reader: everything is handed over and the timeline starts afresh.
        std::vector<float> result;
        if (start == base_) {
            result = std::exchange(samples_, {});
        } else {
            result.assign(first, samples_.end());
            samples_.clear();
        }
        base_ = 0;
        for (auto& l : lanes_) l.position = 0;
        return result;
    }

    const auto stop = std::max(start, finalEnd());
    std::vector<float> result(first, samples_.begin() + static_cast<std::ptrdiff_t>(stop - base_));
    auto earliest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& entry : sessions_) earliest = std::min(earliest, entry.second);
    trimTo(earliest);
    return result;
}

void SampleTimeline::trimTo(std::uint64_t position) {
    if (position <= base_) return;
    samples_.erase(samples_.begin(),
                   samples_.begin() + static_cast<std::ptrdiff_t>(position - base_));
    base_ = position;
}

std::size_t SampleTimeline::count(std::uint64_t session) const {
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return 0;
    const auto fin = finalEnd();
    return fin > it->second ? static_cast<std::size_t>(fin - it->second) : 0;
}

AudioSnapshot SampleTimeline::snapshot(std::uint64_t session, std::size_t from) const {
    const auto total = count(session);
    AudioSnapshot result;
    result.start = std::min(from, total);
    if (result.start == total) return result;
    const auto origin = sessions_.at(session) - base_;
    result.samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(origin + result.start),
                          samples_.begin() + static_cast<std::ptrdiff_t>(origin + total));
    return result;
}

}  // namespace lark
