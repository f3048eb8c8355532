#pragma once
// Whisper's text decoder, one token at a time: token and positional embedding, pre-norm layers
// of causal self-attention over a 448-position cache, cross-attention over the encoder output
// and the MLP, the final norm and the logits through the token embedding (tied). The
// cross-attention keys and values are computed once per window (prepared products); each token
// then reads every decoder weight once, straight from the model's fp16 views, and the logits are
// one threaded product. Attention is the fused kernel over the caches, whose keys are stored
// transposed and head-major; with bf16 weights on AVX512-BF16 the cross-attention keys and
// values are kept in bf16 (half the bytes a token reads of them) and attended in bf16. Every
// buffer is allocated once, at construction.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/HugePages.hpp"
#include "engines/whisper/AudioEncoder.hpp"
#include "engines/whisper/WhisperModel.hpp"

namespace lark::engines::whisper {

// What the decoding loop needs of a decoder: a window to listen to, and the logits after each
// token it is fed.
class TokenDecoder {
public:
    virtual ~TokenDecoder() = default;
    // Forgets the tokens fed so far (the window stays).
    virtual void restart() = 0;
    // Feeds the token at the next position and returns the logits for the position after it.
    virtual std::span<const float> next(int token) = 0;
    // Tokens fed since the last restart, and how many fit.
    virtual int position() const = 0;
    virtual int capacity() const = 0;
};

// The parts of a token's work, in the order a layer runs them (the benchmark's breakdown); Rows
// is the row kernels between the products (embedding, norms, GELU, conversions).
enum class DecoderPart { Rows, QueryKeyValue, SelfAttention, SelfOut, CrossQuery, CrossAttention, CrossOut, Fc1, Fc2,
                         Logits, Count };
// Seconds spent in each part, summed over the tokens fed while the times are given.
struct DecoderTimes {
    std::array<double, std::size_t(DecoderPart::Count)> seconds{};
};

// n zeroed values of T in memory laid out for 2 MB pages (HugePages.hpp): a token reads the
// caches of every layer, tens of MB that 4 KB pages would spread over thousands of TLB entries
// and cut into runs the hardware prefetcher stops at. Pages never written are never resident.
template <class T>
class PagedArray {
public:
    PagedArray() = default;
    explicit PagedArray(std::size_t n);
    T* data() { return reinterpret_cast<T*>(memory_.data()); }
    const T* data() const { return reinterpret_cast<const T*>(memory_.data()); }
    T& operator[](std::size_t i) { return data()[i]; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
    HugePageBuffer memory_;
};

class TextDecoder final : public TokenDecoder {
public:
    TextDecoder(const WhisperModel& model, ComputePool& pool);

    // The window the tokens are decoded against (1 to 1500 encoded positions): computes every
    // layer's cross-attention keys and values, and restarts.
    void listen(const Activations& encoded);

    void restart() override { position_ = 0; }
    std::span<const float> next(int token) override;
    int position() const override { return position_; }
    int capacity() const override { return WhisperGeometry::cachePositions; }
    // Adds each part's time to *times from the next token on (nullptr: no timing).
    void time(DecoderTimes* times) { times_ = times; }

private:
    struct Cache {
        PagedArray<float> keys;       // transposed: [d][448]
        PagedArray<float> values;     // [448][d]
        PagedArray<std::uint16_t> crossBlocks;  // the window's keys and values in binary16 blocks
        // With bf16 weights on AVX512-BF16: the cross-attention keys and values in bf16, packed
        // for the bf16 attention (the fp32 blocks above stay unused, never resident).
        PagedArray<std::uint32_t> crossKeys16, crossValues16;
    };

    const WhisperModel& model_;
    ComputePool& pool_;
    std::vector<Cache> layers_;
    PagedArray<float> crossKeyValues_;  // [1500][2d]: a layer's product, the keys then the values of each position
    std::size_t crossPositions_ = 0;
    bool crossBf16_ = false;  // the window's cross-attention keys and values are the bf16 ones
    std::vector<std::uint16_t> encoded16_, crossKeyValues16_, q16_, attended16_;  // the bf16 path's rows
    std::vector<float> x_, normed_, q_, attended_, hidden_, embedded_;
    std::vector<float> logits_;
    int position_ = 0;
    DecoderTimes* times_ = nullptr;
};

}  // namespace lark::engines::whisper
