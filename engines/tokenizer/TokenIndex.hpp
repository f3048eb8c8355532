#pragma once
// Token text -> id, as an open-addressing hash table over the tokenizer's own list of token
// texts: a slot holds an id and its text's hash, and the text itself stays in the list.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lark::engines {

class TokenIndex {
public:
    // `texts[id]` is the text of token `id`; the list must outlive the index and keep its
    // texts while the index is used.
    explicit TokenIndex(const std::vector<std::string>& texts) : texts_(&texts) {}

    void reserve(std::size_t count) {
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, count * 3 / 2 + 1));
        if (capacity <= slots_.size()) return;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (const Slot& s : old) {
            if (s.id >= 0) place(s);
        }
    }

    // Maps the text of `id` to `id`; returns the id it mapped to before, if any.
    std::optional<std::int32_t> insert(std::int32_t id) {
        if ((size_ + 1) * 3 > slots_.size() * 2) reserve(std::max<std::size_t>(16, size_ * 2));
        const std::string_view text = (*texts_)[id];
        const std::uint64_t h = hashOf(text);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id < 0) {
                s = {id, h};
                ++size_;
                return std::nullopt;
            }
            if (s.hash == h && (*texts_)[s.id] == text) {
                return std::exchange(s.id, id);
            }
        }
    }

    std::optional<std::int32_t> find(std::string_view text) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint64_t h = hashOf(text);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.id < 0) return std::nullopt;
            if (s.hash == h && (*texts_)[s.id] == text) return s.id;
        }
    }

private:
    struct Slot {
        std::int32_t id = -1;
        std::uint64_t hash = 0;
    };
    static std::uint64_t hashOf(std::string_view text) {
        return std::hash<std::string_view>{}(text);
    }
    void place(const Slot& slot) {
        for (std::size_t i = slot.hash & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].id < 0) {
                slots_[i] = slot;
                return;
            }
        }
    }

    const std::vector<std::string>* texts_;
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
};

}  // namespace lark::engines
