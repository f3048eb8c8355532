#pragma once
// The BPE merges as an open-addressing hash table: (left id, right id) -> (rank, merged id).
// Looking a pair up is the innermost step of encoding, so the table is flat and probed linearly.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace lark::engines {

class MergeTable {
public:
    struct Merge {
        std::uint32_t rank;
        std::int32_t merged;
    };

    explicit MergeTable(std::size_t expected = 0) { reserve(expected); }

    // A pair that is already there takes the new rank and result.
    void insert(std::int32_t left, std::int32_t right, Merge merge) {
        if ((size_ + 1) * 3 > slots_.size() * 2) reserve(std::max<std::size_t>(16, size_ * 2));
        Slot& s = slotFor(key(left, right));
        if (s.key == empty) ++size_;
        s = {key(left, right), merge};
    }

    const Merge* find(std::int32_t left, std::int32_t right) const {
        if (slots_.empty()) return nullptr;
        const std::uint64_t k = key(left, right);
        for (std::size_t i = indexOf(k);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == k) return &s.merge;
            if (s.key == empty) return nullptr;
        }
    }

    std::size_t size() const { return size_; }

private:
    static constexpr std::uint64_t empty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = empty;
        Merge merge{};
    };

    static std::uint64_t key(std::int32_t left, std::int32_t right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
               static_cast<std::uint32_t>(right);
    }
    std::size_t indexOf(std::uint64_t k) const {
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    Slot& slotFor(std::uint64_t k) {
        for (std::size_t i = indexOf(k);; i = (i + 1) & mask_) {
            if (slots_[i].key == k || slots_[i].key == empty) return slots_[i];
        }
    }
    // Room for `count` pairs at a load of at most two thirds.
    void reserve(std::size_t count) {
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, count * 3 / 2 + 1));
        if (capacity <= slots_.size()) return;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
        for (const Slot& s : old) {
            if (s.key != empty) slotFor(s.key) = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    int shift_ = 64;
};

}  // namespace lark::engines
