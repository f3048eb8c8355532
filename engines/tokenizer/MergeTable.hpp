#pragma once
// The BPE merges as a flat hash table: (left id, right id) -> (rank, merged id). Looking a pair
// up is the innermost step of encoding.

#include <cstdint>

#include "engines/tokenizer/FlatTable.hpp"

namespace lark::engines {

class MergeTable {
public:
    struct Merge {
        std::uint32_t rank;
        std::int32_t merged;
    };

    explicit MergeTable(std::size_t expected = 0) { table_.reserve(expected); }

    // A pair that is already there takes the new rank and result.
    void insert(std::int32_t left, std::int32_t right, Merge merge) {
        table_.growForOneMore();
        const std::uint64_t k = key(left, right);
        Slot* s = table_.probe(k, [k](const Slot& t) { return t.key == k || !t.used(); });
        if (!s->used()) table_.counted();
        *s = {k, merge};
    }

    const Merge* find(std::int32_t left, std::int32_t right) const {
        const std::uint64_t k = key(left, right);
        const Slot* s = table_.probe(k, [k](const Slot& t) { return t.key == k || !t.used(); });
        return s && s->used() ? &s->merge : nullptr;
    }

    std::size_t size() const { return table_.size(); }

private:
    static constexpr std::uint64_t empty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = empty;
        Merge merge{};
        bool used() const { return key != empty; }
        std::uint64_t hash() const { return key; }
    };

    static std::uint64_t key(std::int32_t left, std::int32_t right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
               static_cast<std::uint32_t>(right);
    }

    FlatTable<Slot> table_;
};

}  // namespace lark::engines
