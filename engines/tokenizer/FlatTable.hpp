#pragma once
// The open-addressing storage under the tokenizer's hash tables: a power-of-two array of slots,
// probed linearly, kept at most two thirds full. A Slot says whether it is used and gives the
// hash it was placed by; a default-made Slot is empty.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace lark::engines {

template <class Slot>
class FlatTable {
public:
    // Room for `count` entries.
    void reserve(std::size_t count) {
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, count * 3 / 2 + 1));
        if (capacity <= slots_.size()) return;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
        for (const Slot& s : old) {
            if (s.used()) *probe(s.hash(), [](const Slot& t) { return !t.used(); }) = s;
        }
    }

    // The first slot from `hash` on for which `stop` holds (an empty slot must satisfy it).
    template <class Stop>
    Slot* probe(std::uint64_t hash, Stop stop) {
        for (std::size_t i = indexOf(hash);; i = (i + 1) & mask_) {
            if (stop(slots_[i])) return &slots_[i];
        }
    }
    template <class Stop>
    const Slot* probe(std::uint64_t hash, Stop stop) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = indexOf(hash);; i = (i + 1) & mask_) {
            if (stop(slots_[i])) return &slots_[i];
        }
    }

    // Makes room for one more entry; call before placing a new one.
    void growForOneMore() {
        if ((size_ + 1) * 3 > slots_.size() * 2) reserve(std::max<std::size_t>(16, size_ * 2));
    }
    void counted() { ++size_; }
    std::size_t size() const { return size_; }

private:
    // Fibonacci hashing: the product's high bits depend on every bit of the hash.
    std::size_t indexOf(std::uint64_t hash) const {
        return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    int shift_ = 63;
};

}  // namespace lark::engines
