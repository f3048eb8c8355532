#include "engines/qwen/KVCache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <new>

#include <fmt/format.h>

#include "engines/compute/EngineError.hpp"

namespace lark::engines::qwen {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kPage = 4096;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// Blocks of 2 MB and more are mapped on their own at a 2 MB boundary; the whole huge pages they
// span are advised for huge pages, the rest of the block stays in small pages (resident memory is
// what the rows use, never a huge page more).
void* allocateRows(std::size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes);
    const std::size_t length = roundUp(bytes, kPage);
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = roundUp(begin, kHugePage);
    if (aligned > begin) ::munmap(raw, aligned - begin);
    if (const std::size_t tail = begin + kHugePage - aligned; tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    ::madvise(reinterpret_cast<void*>(aligned), length / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint
    return reinterpret_cast<void*>(aligned);
}

void freeRows(void* p, std::size_t bytes) noexcept {
    if (bytes < kHugePage) {
        ::operator delete(p);
        return;
    }
    ::munmap(p, roundUp(bytes, kPage));
}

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
    if (maxSize && *maxSize <= keep) {
        throw EngineError(fmt::format(
            "key-value cache: a limit of {} positions leaves nothing beside the {} kept ones",
            *maxSize, keep));
    }
}

bool KVCache::visible(std::size_t key, std::size_t query) const {
    if (key > query) return false;
    if (!maxSize_ || key < keep_) return true;
    return query - key < *maxSize_ - keep_;
}

std::size_t KVCache::slotOf(std::size_t position) const {
    if (!maxSize_ || position < keep_) return position;
    return keep_ + (position - keep_) % (*maxSize_ - keep_);
}

std::size_t KVCache::cached() const {
    return maxSize_ ? std::min(length_, *maxSize_) : length_;
}

void KVCache::reserve(std::size_t positions) {
    const std::size_t slots = maxSize_ ? std::min(positions, *maxSize_) : positions;
    if (slots <= slots_) return;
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
