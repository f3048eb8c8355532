#pragma once
// Token text -> id, as a flat hash table over the tokenizer's own list of token texts: a slot
// holds an id and its text's hash, and the text itself stays in the list.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/tokenizer/FlatTable.hpp"

namespace lark::engines {

class TokenIndex {
private:
    struct Slot {
        std::int32_t id = -1;
        std::uint64_t h = 0;
        bool used() const { return id >= 0; }
        std::uint64_t hash() const { return h; }
    };

    auto matching(std::uint64_t h, std::string_view text) const {
        return [this, h, text](const Slot& s) {
            return !s.used() || (s.h == h && (*texts_)[s.id] == text);
        };
    }

public:
    // `texts[id]` is the text of token `id`; the list must outlive the index.
    explicit TokenIndex(const std::vector<std::string>& texts) : texts_(&texts) {}

    void reserve(std::size_t count) { table_.reserve(count); }

    // Maps the text of `id` to `id`; returns the id it mapped to before, if any.
    std::optional<std::int32_t> insert(std::int32_t id) {
        table_.growForOneMore();
        const std::string_view text = (*texts_)[id];
        const std::uint64_t h = std::hash<std::string_view>{}(text);
        Slot* s = table_.probe(h, matching(h, text));
        if (s->used()) return std::exchange(s->id, id);
        *s = {id, h};
        table_.counted();
        return std::nullopt;
    }

    std::optional<std::int32_t> find(std::string_view text) const {
        const std::uint64_t h = std::hash<std::string_view>{}(text);
        const Slot* s = table_.probe(h, matching(h, text));
        if (!s || !s->used()) return std::nullopt;
        return s->id;
    }

private:
    const std::vector<std::string>* texts_;
    FlatTable<Slot> table_;
};

}  // namespace lark::engines
