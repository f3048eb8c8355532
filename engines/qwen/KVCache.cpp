/*
 * Keeps keys and values in per-layer row arrays that share one mapping from absolute position to
 * slot. A step commits its rows layer by layer at slots derived from the still unchanged length,
 * then advances once, which records the positions and moves the length. Growing can move the rows,
 * so row pointers must not be kept across a call that may grow the cache.
 */
#include "engines/qwen/KVCache.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engines/compute/EngineError.hpp"
#include "engines/compute/HugePages.hpp"

namespace lark::engines::qwen {

KVCache::KVCache(std::size_t layers, std::size_t width, DType type,
                 std::optional<std::size_t> maxSize, std::size_t keep)
    : layers_(layers),
      width_(width),
      type_(type),
      maxSize_(maxSize),
      keep_(keep),
      keys_(layers),
      values_(layers) {
    if (type != DType::BF16 && type != DType::F16) {
        throw EngineError(fmt::format("key-value cache: {} is neither BF16 nor F16",
                                      dtypeName(type)));
    }
    // Equality is refused too: slotOf() takes a remainder by maxSize − keep, which must be at
    // least 1.
    if (maxSize && *maxSize <= keep) {
        throw EngineError(fmt::format(
            "key-value cache: a limit of {} positions leaves nothing beside the {} kept ones",
            *maxSize, keep));
    }
}

bool KVCache::visible(std::size_t key, std::size_t query) const {
    if (key > query) return false;
    if (!maxSize_ || key < keep_) return true;
    // With a limit of 8 and 4 kept, query 10 sees keys 7 to 10 here; key 6 is 4 back and hidden.
    return query - key < *maxSize_ - keep_;
}

std::size_t KVCache::slotOf(std::size_t position) const {
    if (!maxSize_ || position < keep_) return position;
    // With a limit of 8 and 4 kept, position 9 lands in slot 4 + 5 % 4 = 5, replacing position 5.
    return keep_ + (position - keep_) % (*maxSize_ - keep_);
}

std::size_t KVCache::cached() const {
    return maxSize_ ? std::min(length_, *maxSize_) : length_;
}

void KVCache::reserve(std::size_t positions) {
    const std::size_t slots = maxSize_ ? std::min(positions, *maxSize_) : positions;
    if (slots <= slots_) return;
    // A position's slot does not depend on how much is allocated, so growing never reorders the
    // ring.
    std::size_t grown = std::max(slots, slots_ * 2);
    if (maxSize_) grown = std::min(grown, *maxSize_);
    for (std::size_t l = 0; l < layers_; ++l) {
        keys_[l].resize(grown * width_);
        values_[l].resize(grown * width_);
    }
    positions_.resize(grown);
    slots_ = grown;
}

void KVCache::commit(std::size_t layer, std::size_t count, const std::uint16_t* keys,
                     const std::uint16_t* values) {
    // Only the last maxSize − keep positions of a long step survive in the ring (plus the kept
    // ones at the start).
    reserve(length_ + count);
    // Ascending order matters: where two positions of the step share a slot, the later one must be
    // written last.
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t position = length_ + i;
        const std::size_t slot = slotOf(position);
        std::memcpy(keys_[layer].data() + slot * width_, keys + i * width_,
                    width_ * sizeof(std::uint16_t));
        std::memcpy(values_[layer].data() + slot * width_, values + i * width_,
                    width_ * sizeof(std::uint16_t));
    }
}

void KVCache::advance(std::size_t count) {
    reserve(length_ + count);
    for (std::size_t i = 0; i < count; ++i) positions_[slotOf(length_ + i)] = length_ + i;
    length_ += count;
}

std::size_t KVCache::byteSize() const { return 2 * layers_ * slots_ * width_ * sizeof(std::uint16_t); }

}  // namespace lark::engines::qwen
