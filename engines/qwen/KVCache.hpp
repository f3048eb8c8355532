// KVCache: the keys and values of one conversation, every layer, in BF16 or F16.
//
// Without a limit the cache grows with the conversation. With a limit of `maxSize` positions it
// rotates as a rotating cache does: the first `keep` positions stay (the attention sinks; they
// hold the start of the prompt) and the other maxSize − keep slots form a ring of the most recent
// positions. A query at position t then sees the kept positions and the maxSize − keep most
// recent ones up to and including itself. Positions stay absolute: RoPE keeps counting.
//
// One prefill step of S tokens at positions [p, p + S) attends to what the cache held before
// the step (cached()) and to the step's own keys and values, which commit() writes afterwards,
// so a step never overwrites what its own queries still see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engines/compute/DType.hpp"
#include "engines/compute/HugePages.hpp"

namespace lark::engines::qwen {

class KVCache {
public:
    static constexpr std::size_t keepDefault = 4;

    // `width` = key-value heads × head dim; `type` BF16 or F16.
    KVCache(std::size_t layers, std::size_t width, DType type,
            std::optional<std::size_t> maxSize = std::nullopt, std::size_t keep = keepDefault);

    DType type() const { return type_; }
    std::size_t width() const { return width_; }
    // Positions processed so far (the position of the next token).
    std::size_t length() const { return length_; }
    std::optional<std::size_t> maxSize() const { return maxSize_; }
    std::size_t keep() const { return keep_; }

    // Whether a query at position `query` sees the key at position `key` (key ≤ query).
    bool visible(std::size_t key, std::size_t query) const;

    // The slots that hold positions before length(): their count, and the absolute position and
    // the key and value rows (width elements of type()) of slot i.
    std::size_t cached() const;
    std::size_t slotPosition(std::size_t slot) const { return positions_[slot]; }
    const std::uint16_t* keys(std::size_t layer, std::size_t slot) const { return keys_[layer].data() + slot * width_; }
    const std::uint16_t* values(std::size_t layer, std::size_t slot) const {
        return values_[layer].data() + slot * width_;
    }

    // Stores one layer's keys and values of the positions [length(), length() + count), given
    // in type() as `count` rows of width(); the step ends with advance(count), once every layer
    // has committed (until then cached() and slotPosition() describe the cache before the step).
    void commit(std::size_t layer, std::size_t count, const std::uint16_t* keys,
                const std::uint16_t* values);
    void advance(std::size_t count);

    // Room for `positions` positions (at most maxSize()) without growing again: a cache grows by
    // doubling, which copies what it holds.
    void reserve(std::size_t positions);

    // Bytes the cache holds now.
    std::size_t byteSize() const;

private:
    std::size_t slotOf(std::size_t position) const;

    std::size_t layers_;
    std::size_t width_;
    DType type_;
    std::optional<std::size_t> maxSize_;
    std::size_t keep_;
    std::size_t length_ = 0;
    std::size_t slots_ = 0;  // allocated slots per layer
    std::vector<std::size_t> positions_;              // per slot
    // (decoding reads every row of the span each step: in 4 KB pages a long span's rows cost a
    // page walk every two slots)
    using Rows = HugePageVector<std::uint16_t>;
    std::vector<Rows> keys_;  // per layer: slots × width
    std::vector<Rows> values_;
};

}  // namespace lark::engines::qwen
