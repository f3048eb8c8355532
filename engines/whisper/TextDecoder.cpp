/*
 * Runs a transformer text decoder one token per call against a window of encoder output. The
 * constructor sizes each buffer for the largest window; listen() then fills every layer's
 * cross-attention store, and next() reads those stores while adding one key and one value per
 * layer to the self-attention caches. Within next(), x_ carries the running sum: each block
 * normalizes it into normed_, works in scratch rows and adds its result back to x_. listen() must
 * succeed before the first next(), and the form it packs (bf16 or blocks) is the one next() reads
 * until another window arrives.
 */
#include "engines/whisper/TextDecoder.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "engines/compute/Attention.hpp"
#include "engines/compute/Convert.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/compute/HugePages.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/RowKernels.hpp"

namespace lark::engines::whisper {

namespace {

constexpr float normEpsilon = 1e-5f;

// The length comes from x, so y must already be that long. The result goes to a separate row
// because x_ must survive unnormalized for the block's output to be added to it.
void normalize(const Norm& norm, const std::vector<float>& x, std::vector<float>& y) {
    layerNorm(x.data(), y.data(), x.size(), norm.gamma.data(), norm.beta.data(), normEpsilon);
}

// A null pointer stands for a layer without bias.
const float* bias(const Linear& l) { return l.bias.empty() ? nullptr : l.bias.data(); }

// y (=, or += with accumulate) x · Wᵀ + b for one row, reading W once.
void product(ComputePool& pool, const Linear& l, const float* x, float* y, bool accumulate = false) {
    // W is stored as [outputs][inputs], so dim(1) is the length of x and dim(0) the length of y.
    const GemmOptions options{.bias = bias(l), .accumulate = accumulate};
    gemm(pool, 1, x, l.weight.dim(1), l.weight, y, l.weight.dim(0), options);
}

}  // namespace

template <class T>
PagedArray<T>::PagedArray(std::size_t n) : size_(n), memory_(n * sizeof(T)) {
    // An empty array may have no memory; only a failed request for n > 0 throws.
    if (n > 0 && !memory_.data())
        throw EngineError("the decoder cannot allocate " + std::to_string(n * sizeof(T)) + " bytes");
}

// The constructor is defined in this source file, so each element type other files use must be
// instantiated here, or it will not link.
template class PagedArray<float>;
template class PagedArray<std::uint16_t>;
template class PagedArray<std::uint32_t>;

TextDecoder::TextDecoder(const WhisperModel& model, ComputePool& pool)
    : model_(model), pool_(pool), layers_(model.decoder().layers.size()) {
    const auto d = static_cast<std::size_t>(model.geometry().width);
    const auto f = static_cast<std::size_t>(model.geometry().ffnWidth);
    const std::size_t cache = WhisperGeometry::cachePositions;
    const std::size_t positions = WhisperGeometry::encoderPositions;
    const auto heads = static_cast<std::size_t>(model.geometry().heads);
    // The stores are sized for a full window, the most listen() accepts, so a shorter one fits
    // without reallocating.
    const AttentionShape window{.heads = heads, .headWidth = d / heads, .queries = 1, .keys = positions};
    for (auto& c : layers_) {
        c.keys = PagedArray<float>(d * keyStride(cache));
        c.values = PagedArray<float>(cache * d);
        c.crossBlocks = PagedArray<std::uint16_t>(keyValueBlockHalves(window));
    }
    // One scratch serves all layers, since listen() packs a layer's product before computing the
    // next.
    crossKeyValues_ = PagedArray<float>(positions * 2 * d);
    // The first layer's precision decides for all of them. encoded16_ stays empty when this is
    // skipped, which is how listen() knows that the bf16 buffers are absent.
    if (model.prepared().crossKeyValue.front().precision() == MatmulPrecision::BF16 && cpuFeatures().avx512Bf16) {
        const std::size_t words = packedBf16Words(window);
        for (auto& c : layers_) {
            c.crossKeys16 = PagedArray<std::uint32_t>(words);
            c.crossValues16 = PagedArray<std::uint32_t>(words);
        }
        encoded16_.resize(positions * d);
        crossKeyValues16_.resize(positions * 2 * d);
        q16_.resize(d);
        attended16_.resize(d);
    }
    for (auto* v : {&x_, &normed_, &q_, &attended_, &embedded_}) v->resize(d);
    hidden_.resize(f);
    logits_.resize(WhisperGeometry::vocabulary);
}

void TextDecoder::listen(const Activations& encoded) {
    const auto d = static_cast<std::size_t>(model_.geometry().width);
    // Zero rows are refused because crossPositions_ == 0 is how next() recognises that no window
    // was given. A refused window leaves the previous one usable.
    if (encoded.width != d || encoded.rows == 0 || encoded.rows > WhisperGeometry::encoderPositions)
        throw EngineError("the decoder listens to 1 to 1500 positions of width " + std::to_string(d));
    crossPositions_ = encoded.rows;
    const auto heads = static_cast<std::size_t>(model_.geometry().heads);
    const AttentionShape shape{.heads = heads, .headWidth = d / heads, .queries = 1, .keys = crossPositions_};
    crossBf16_ = !encoded16_.empty() && bf16AttentionVectorised();
    if (crossBf16_) {
        // Each range converts only its own rows: begin 16 and end 32 handle 16 · d values from
        // offset 16 · d.
        pool_.parallelFor(encoded.rows, 16, [&](std::size_t begin, std::size_t end) {
            fromFloat(encoded.values.data() + begin * d, encoded16_.data() + begin * d, DType::BF16, (end - begin) * d);
        });
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            auto& c = layers_[i];
            // Each output row is 2d wide, keys first. With d = 1280, position 2 has its keys at
            // 5120 and its values at 6400, hence the + d when packing values.
            model_.prepared().crossKeyValue[i].apply(pool_, encoded.rows, encoded16_.data(), d,
                                                     crossKeyValues16_.data(), 2 * d);
            packKeysBf16(pool_, crossKeyValues16_.data(), 2 * d, shape, c.crossKeys16.data());
            packValuesBf16(pool_, crossKeyValues16_.data() + d, 2 * d, shape, c.crossValues16.data());
        }
        return restart();
    }
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        auto& c = layers_[i];
        model_.prepared().crossKeyValue[i].apply(pool_, encoded.rows, encoded.values.data(), d,
                                                 crossKeyValues_.data(), 2 * d);
        packKeyValueBlocks(pool_, crossKeyValues_.data(), 2 * d, crossKeyValues_.data() + d, 2 * d, shape,
                           c.crossBlocks.data());
    }
    // The self-attention caches are not cleared: with the position back at 0, the causal limit
    // hides old entries until new tokens overwrite them.
    restart();
}

// The returned span views logits_, which the next call overwrites, so a caller that needs the
// values longer must copy them.
std::span<const float> TextDecoder::next(int token) {
    const auto& w = model_.decoder();
    const auto& g = model_.geometry();
    const auto d = static_cast<std::size_t>(g.width);
    // The position indexes the caches and the positional table, so the last usable one is
    // capacity() - 1.
    if (position_ >= capacity()) {
        throw EngineError("the decoder's " + std::to_string(capacity()) + " positions are used up");
    }
    if (token < 0 || token >= WhisperGeometry::vocabulary) {
        throw EngineError("token " + std::to_string(token) + " is outside the vocabulary");
    }
    if (crossPositions_ == 0) throw EngineError("the decoder has not listened to a window");
    const auto p = static_cast<std::size_t>(position_);
    // With times given: the time since the last mark goes to `part`.
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = times_ ? Clock::now() : Clock::time_point{};
    // Each mark charges everything since the previous one, so it must come right after the work it
    // names; unmarked work falls to the following mark.
    const auto mark = [&](DecoderPart part) {
        if (!times_) return;
        const Clock::time_point now = Clock::now();
        times_->seconds[std::size_t(part)] += std::chrono::duration<double>(now - last).count();
        last = now;
    };
    toFloat(w.tokens.at({static_cast<std::size_t>(token), 0}), DType::F16, x_.data(), d);
    toFloat(w.positions.at({p, 0}), DType::F16, embedded_.data(), d);
    add(x_.data(), embedded_.data(), d);

    const auto heads = static_cast<std::size_t>(g.heads);
    const std::size_t selfStride = keyStride(WhisperGeometry::cachePositions);
    for (std::size_t i = 0; i < w.layers.size(); ++i) {
        const auto& layer = w.layers[i];
        auto& cache = layers_[i];

        const auto& sa = layer.selfAttention;
        normalize(layer.selfAttentionNorm, x_, normed_);
        // At p = 5, feature j of the key lands at keys[j · selfStride + 5] and the value row
        // starts at 5 · d. Both must be written before the attention runs, because the token also
        // attends to itself.
        const RowProduct queryKeyValue[] = {
            {.weight = &sa.query.weight, .c = q_.data(), .ldc = d, .options = {.bias = bias(sa.query)}},
            // the key straight into its column of the transposed cache
            {.weight = &sa.key.weight, .c = cache.keys.data() + p, .ldc = d, .options = {.bias = bias(sa.key)},
             .columnStride = selfStride},
            {.weight = &sa.value.weight, .c = cache.values.data() + p * d, .ldc = d, .options = {.bias = bias(sa.value)}},
        };
        mark(DecoderPart::Rows);
        gemmRows(pool_, 1, normed_.data(), d, queryKeyValue);
        mark(DecoderPart::QueryKeyValue);
        // The causal mask: the one query sits at position p and sees the keys 0 … p.
        attention(pool_,
                  {.heads = heads, .headWidth = d / heads, .queries = 1, .keys = WhisperGeometry::cachePositions,
                   .scale = sa.scale, .causal = true, .queryOffset = p},
                  q_.data(), d, cache.keys.data(), cache.values.data(), d, attended_.data(), d);
        mark(DecoderPart::SelfAttention);
        product(pool_, sa.out, attended_.data(), x_.data(), true);
        mark(DecoderPart::SelfOut);

        const auto& ca = layer.crossAttention;
        normalize(layer.crossAttentionNorm, x_, normed_);
        mark(DecoderPart::Rows);
        product(pool_, ca.query, normed_.data(), q_.data());
        mark(DecoderPart::CrossQuery);
        // Heads, head width and key count must match the shape listen() packed with, as they
        // determine the layout.
        const AttentionShape cross{
            .heads = heads, .headWidth = d / heads, .queries = 1, .keys = crossPositions_, .scale = ca.scale};
        // Only the attention runs in bf16; its result is widened again because the output product
        // and x_ are float.
        if (crossBf16_) {
            fromFloat(q_.data(), q16_.data(), DType::BF16, d);
            mark(DecoderPart::Rows);
            attentionBf16(pool_, cross, q16_.data(), d, cache.crossKeys16.data(), cache.crossValues16.data(),
                          attended16_.data(), d);
            mark(DecoderPart::CrossAttention);
            toFloat(attended16_.data(), DType::BF16, attended_.data(), d);
            mark(DecoderPart::Rows);
        } else {
            attentionOverBlocks(pool_, cross, q_.data(), cache.crossBlocks.data(), attended_.data());
            mark(DecoderPart::CrossAttention);
        }
        product(pool_, ca.out, attended_.data(), x_.data(), true);
        mark(DecoderPart::CrossOut);

        normalize(layer.mlpNorm, x_, normed_);
        mark(DecoderPart::Rows);
        product(pool_, layer.fc1, normed_.data(), hidden_.data());
        mark(DecoderPart::Fc1);
        // Applied in place over the whole hidden row, before fc2 projects it back to width d and
        // adds it to x_.
        gelu(hidden_.data(), hidden_.size());
        mark(DecoderPart::Rows);
        product(pool_, layer.fc2, hidden_.data(), x_.data(), true);
        mark(DecoderPart::Fc2);
    }
    normalize(w.finalNorm, x_, normed_);
    GemmOptions options;
    if (!w.logitsBias.empty()) options.bias = w.logitsBias.data();
    mark(DecoderPart::Rows);
    gemm(pool_, 1, normed_.data(), d, w.tokens, logits_.data(), logits_.size(), options);
    mark(DecoderPart::Logits);
    // Advancing last means a call that throws earlier leaves the position unchanged, and a repeat
    // overwrites the same cache slots.
    ++position_;
    return logits_;
}

}  // namespace lark::engines::whisper
