#pragma once
// The ids of pieces encoded before: natural text repeats its words, and merging a word again
// costs far more than looking it up. Bounded (it starts afresh when full) and safe to use from
// several threads at once.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lark::engines {

class PieceCache {
public:
    static constexpr std::size_t longestPiece = 48;   // bytes; longer pieces are not kept
    static constexpr std::size_t capacity = 1 << 16;  // pieces

    // Appends the piece's ids to `out` when they are known.
    bool lookup(std::string_view piece, std::vector<std::int32_t>& out) const {
        if (piece.size() > longestPiece) return false;
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(piece);
        if (it == entries_.end()) return false;
        out.insert(out.end(), it->second.begin(), it->second.end());
        return true;
    }

    void store(std::string_view piece, std::vector<std::int32_t>::const_iterator begin,
               std::vector<std::int32_t>::const_iterator end) const {
        if (piece.size() > longestPiece) return;
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity) entries_.clear();
        entries_.try_emplace(std::string(piece), begin, end);
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::vector<std::int32_t>, Hash, std::equal_to<>>
        entries_;
};

}  // namespace lark::engines
