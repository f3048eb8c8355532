/*
 * Builds the model's weights and runs tokens through the decoder. The constructor reads the
 * config, maps and binds the weight file, then moveIntoBlocks() re-lays the movable matrices in
 * one large buffer and redirects the matrix views to it. forward() carries two row buffers through
 * the layers: x, the running residual, and h, its normalised copy that feeds the projections. The
 * products go through project() and gateUp(), and the row work between them is split by token over
 * the pool. Keys and values are committed to the cache layer by layer, and its length advances
 * once, after the last layer.
 */
#include "engines/qwen/QwenModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "engines/compute/Convert.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/compute/RowKernels.hpp"
#include "engines/qwen/Attention.hpp"

namespace lark::engines::qwen {


// The comma expressions put a stop check before the mapping and before the binding, the two long
// steps that run in the initialiser list. Members are initialised in declaration order, in which
// pool_ comes last, so file_ takes the `pool` parameter. weights_ holds views over file_ and has
// to follow it.
QwenModel::QwenModel(const std::filesystem::path& folder, ComputePool& pool, const StopFlag& stop)
    : config_(QwenConfig::read(folder / "config.json")),
      file_((stop.throwIfSet(), folder / "model.safetensors"), Residency::Mapped, &pool),
      weights_((stop.throwIfSet(), file_.file().adviseWillNeed(), QwenWeights::bind(config_, file_))),
      pool_(pool) {
    stop.throwIfSet();
    moveIntoBlocks();
}

namespace {

// Whether a matrix moves into the block layout: groups it has a block form for, and rows that
// follow one another in each of its tensors (as a file's whole tensors do), which are read in
// stretches of rows.
bool movable(const QuantizedMatrix& m) {
    if (!m.blockable()) return false;
    // With fewer than two rows there is no second row to measure a distance from.
    if (m.rows() < 2) return true;
    // The distance from row 0 to row 1 must equal a row's own size, with no gap. For 2560 columns
    // in groups of 64 that is 1280 bytes of 4-bit codes, and 40 groups · 2 bytes = 80 bytes each
    // of scales and biases.
    return std::size_t(m.codes(1) - m.codes(0)) == m.cols() / 2 &&
           std::size_t(m.scales(1) - m.scales(0)) == 2 * m.groups() &&
           std::size_t(m.biases(1) - m.biases(0)) == 2 * m.groups();
}

}  // namespace

void QwenModel::moveIntoBlocks() {
    std::vector<QuantizedMatrix*> matrices{&weights_.embedding};
    for (LayerWeights& l : weights_.layers)
        for (QuantizedMatrix* m : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) matrices.push_back(m);
    std::vector<std::size_t> offsets;
    std::vector<bool> moving;
    std::size_t total = 0;
    for (const QuantizedMatrix* m : matrices) {
        // Matrices are packed end to end. One that stays behind adds nothing to `total`, so its
        // offset equals the next one's and is not used: sizes 100, (staying), 50 give offsets 0,
        // 100, 100 and a total of 150.
        offsets.push_back(total);
        moving.push_back(movable(*m));
        if (moving.back()) total += m->packedBytes();
    }
    const bool every = std::find(moving.begin(), moving.end(), false) == moving.end();
    if (total == 0) return;
    HugePageBuffer blocks(total);
    // Up to the swap near the end the matrices still point into the mapped file, so an early
    // return leaves a working model in the file's layout.
    if (!blocks.data()) return;
    // (work items of up to 1024 blocks: about 1.5–5.5 MB of a matrix each)
    constexpr std::size_t kItemBlocks = 1024;
    struct Item {
        std::size_t matrix, first, last;
    };
    std::vector<Item> items;
    for (std::size_t i = 0; i < matrices.size(); ++i) {
        if (!moving[i]) continue;
        // A matrix of 2500 blocks gives the items [0, 1024), [1024, 2048) and [2048, 2500).
        for (std::size_t b = 0; b < matrices[i]->blockCount(); b += kItemBlocks)
            items.push_back({i, b, std::min(matrices[i]->blockCount(), b + kItemBlocks)});
    }
    // Each item's rows are read from the file into a staging buffer first (pread: reading them
    // through the mapping faulted in its 4 KB pages at a third of the speed) and laid out from
    // there. One buffer for each thread that may run an item at once, let go with the load.
    auto rowCount = [&](const Item& item) {
        const std::size_t r0 = item.first * QuantizedMatrix::kBlockRows;
        // The matrix's last block may be partly filled, so the end is clipped to the real row
        // count; otherwise the staging copy would read past the matrix's rows.
        return std::min(matrices[item.matrix]->rows(), item.last * QuantizedMatrix::kBlockRows) - r0;
    };
    std::size_t slotBytes = 0;
    // A slot has to hold the codes, scales and biases of the largest item, which stage() lays one
    // after another.
    for (const Item& item : items) slotBytes = std::max(slotBytes, rowCount(item) * matrices[item.matrix]->rowBytes());
    std::vector<HugePageBuffer> slots;
    std::vector<std::size_t> freeSlots;
    for (unsigned i = 0; i < pool_.threads(); ++i) {
        slots.emplace_back(slotBytes);
        if (!slots.back().data()) return;
        freeSlots.push_back(i);
    }
    std::mutex slotMutex;
    const MappedFile& file = file_.file();
    // Start of the mapping; subtracting it turns a matrix pointer into the file offset that
    // readInto() takes.
    const std::byte* base = file.bytes(0, file.size(), "the weights").data();
    pool_.parallelFor(items.size(), 1, [&](std::size_t begin, std::size_t end) {
        std::size_t slot;
        {
            std::lock_guard lock(slotMutex);
            // There are as many slots as pool threads, and a range keeps one slot for all its
            // items. The list must not be empty here, so no more than threads() ranges may run at
            // once.
            slot = freeSlots.back();
            freeSlots.pop_back();
        }
        try {
            for (std::size_t t = begin; t < end; ++t) {
                const Item& item = items[t];
                const QuantizedMatrix& m = *matrices[item.matrix];
                const std::size_t r0 = item.first * QuantizedMatrix::kBlockRows, n = rowCount(item);
                // Restarts at the front of the slot for each item, overwriting the previous item's
                // rows, which are already packed by then.
                std::byte* at = slots[slot].data();
                // Copies one stretch of the file to the next free place in the slot and returns
                // where it begins. The three calls below depend on this running position.
                auto stage = [&](const std::byte* from, std::size_t bytes) {
                    file.readInto(std::uint64_t(from - base), std::span(at, bytes));
                    at += bytes;
                    return at - bytes;
                };
                const std::byte* codes = stage(m.codes(r0), n * m.cols() / 2);
                const std::byte* scales = stage(m.scales(r0), n * m.groups() * 2);
                const std::byte* biases = stage(m.biases(r0), n * m.groups() * 2);
                // A matrix over the staged rows alone: its row 0 is row r0 of the full matrix.
                // Eight 4-bit codes fill one U32, hence cols / 8 words per row.
                const QuantizedMatrix staged(TensorView(codes, DType::U32, {n, m.cols() / 8}),
                                             TensorView(scales, m.scaleType(), {n, m.groups()}),
                                             TensorView(biases, m.scaleType(), {n, m.groups()}), m.groupSize());
                // Blocks are numbered from 0 within the staged rows, so the destination adds the
                // item's first block. Items cover disjoint block ranges and therefore write to the
                // shared buffer without a lock.
                staged.packBlocks(0, staged.blockCount(),
                                  blocks.data() + offsets[item.matrix] + item.first * m.blockBytes());
            }
        } catch (...) {
            // The slot goes back even on failure, so that ranges still to run find one; the
            // exception then travels on to the pool.
            std::lock_guard lock(slotMutex);
            freeSlots.push_back(slot);
            throw;
        }
        std::lock_guard lock(slotMutex);
        freeSlots.push_back(slot);
    });
    // The views switch over only after the whole parallel pass, because the items read through the
    // old pointers to find their file offsets.
    for (std::size_t i = 0; i < matrices.size(); ++i)
        if (moving[i]) *matrices[i] = matrices[i]->inBlocks(blocks.data() + offsets[i]);
    // The new views hold addresses inside this buffer, so the move has to hand over the same
    // memory, and blocks_ must live as long as weights_ is used.
    blocks_ = std::move(blocks);
    blockBytes_ = total;
    // A matrix left behind is still read through the mapping on each step, so the file's pages are
    // let go only when none stayed.
    if (every) file_.file().releaseResidentPages();
}

// Without blocks this is the whole file, header included. With blocks it covers the moved matrices
// but neither the norms nor a matrix that stayed in the file.
std::span<const std::byte> QwenModel::weightBytes() const {
    if (blocks_.data()) return {blocks_.data(), blockBytes_};
    return file_.file().bytes(0, file_.file().size(), "the weights");
}

// A cache row is one token's keys or values for the key/value heads side by side: 8 heads of 128
// give a width of 1024. forward() hands rows over as 16-bit values, so `type` must be a 16-bit
// float type.
KVCache QwenModel::newCache(DType type, std::optional<std::size_t> maxSize) const {
    return KVCache(weights_.layers.size(),
                   static_cast<std::size_t>(config_.kvHeadCount * config_.headDim), type, maxSize);
}

void QwenModel::project(std::initializer_list<QuantProduct> products, std::size_t m,
                        const float* x) const {
    // One pass over the pool for the matrices that share a group size (all of them, unless the
    // file quantised one of them differently); the input is prepared once for each group size.
    std::vector<QuantProduct> pending(products);
    QuantizedInput input;
    while (!pending.empty()) {
        const std::size_t group = pending.front().w->groupSize();
        std::vector<QuantProduct> now;
        // Each round takes at least the front product, so the loop ends. Group sizes 64, 64, 32
        // give two rounds: the first two products together, then the third.
        std::erase_if(pending, [&](const QuantProduct& p) {
            if (p.w->groupSize() != group) return false;
            now.push_back(p);
            return true;
        });
        input.prepare(pool_, x, m, now.front().w->cols(), now.front().w->cols(), group);
        quantProducts(pool_, input, now);
    }
}

void QwenModel::gateUp(const LayerWeights& layer, std::size_t m, const float* x, float* gate,
                       float* up) const {
    if (layer.gate.groupSize() != layer.up.groupSize()) {
        // One prepared input serves a single group size, so differing sizes need two separate
        // products, with `up` holding the second until it is multiplied into `gate`. On the shared
        // path below `up` is not touched.
        project({{&layer.gate, gate, layer.gate.rows()}, {&layer.up, up, layer.up.rows()}}, m, x);
        siluMultiply(gate, up, m * layer.gate.rows());
        return;
    }
    QuantizedInput input;
    input.prepare(pool_, x, m, layer.gate.cols(), layer.gate.cols(), layer.gate.groupSize());
    quantGateUp(pool_, input, layer.gate, layer.up, gate, layer.gate.rows());
}

std::vector<float> QwenModel::forward(std::span<const int> tokens, KVCache& cache,
                                      const StopFlag& stop) const {
    const std::size_t S = tokens.size();
    // Past this point S is at least 1, which the index of the last token, S - 1, depends on.
    if (S == 0) throw EngineError("forward step without tokens");
    const auto hidden = static_cast<std::size_t>(config_.hiddenSize);
    const auto inter = static_cast<std::size_t>(config_.intermediateSize);
    const auto d = static_cast<std::size_t>(config_.headDim);
    const std::size_t qWidth = static_cast<std::size_t>(config_.headCount) * d;
    const std::size_t kvWidth = static_cast<std::size_t>(config_.kvHeadCount) * d;
    const auto eps = static_cast<float>(config_.rmsNormEps);
    const std::size_t start = cache.length();
    const AttentionShape shape{static_cast<std::size_t>(config_.headCount),
                               static_cast<std::size_t>(config_.kvHeadCount), d};
    // Exactly filling the model is allowed: with 4096 positions and 4090 cached, 6 tokens pass and
    // 7 throw. Like the token check below, this comes before the cache is written.
    if (start + S > static_cast<std::size_t>(config_.maxPositions)) {
        throw EngineError(fmt::format("the conversation outgrows the model's {} positions",
                                      config_.maxPositions));
    }

    // Embedding lookup: one dequantised row per token.
    std::vector<float> x(S * hidden);
    for (std::size_t i = 0; i < S; ++i) {
        if (tokens[i] < 0 || tokens[i] >= config_.vocabSize) {
            throw EngineError(fmt::format("token {} is outside the vocabulary of {}", tokens[i],
                                          config_.vocabSize));
        }
        dequantizeRow(weights_.embedding, static_cast<std::size_t>(tokens[i]), &x[i * hidden]);
    }

    // Rotary angles of the step's positions, shared by every layer and head.
    std::vector<float> cos(S * d / 2), sin(S * d / 2);
    for (std::size_t i = 0; i < S; ++i) {
        // Positions count on from the cache. With 10 cached tokens, token 2 of the step has
        // position 12, and for d = 128 its 64 cosines start at index 2 · 128 / 2 = 128.
        ropeAngles(start + i, d, static_cast<float>(config_.ropeTheta), &cos[i * d / 2],
                   &sin[i * d / 2]);
    }

    // Sized for the whole step and reused by each layer, which overwrites what the previous one
    // left.
    std::vector<float> h(S * hidden), q(S * qWidth), k(S * kvWidth), v(S * kvWidth);
    std::vector<float> attended(S * qWidth), projected(S * hidden);
    std::vector<float> gate(S * inter), up(S * inter);
    std::vector<std::uint16_t> keys(S * kvWidth), values(S * kvWidth);
    AttentionScratch scratch;
    // The row work between the products, token by token on the pool (a decoding step's one token
    // runs inline).
    auto perToken = [&](auto&& body) {
        // Ranges may run at the same time, so a body may write only to the rows of its own token
        // i.
        pool_.parallelFor(S, 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) body(i);
        });
    };

    for (std::size_t l = 0; l < weights_.layers.size(); ++l) {
        stop.throwIfSet();
        const LayerWeights& layer = weights_.layers[l];

        // Attention block.
        perToken([&](std::size_t i) {
            // The result goes to h, leaving x unnormalised for the residual additions.
            rmsNorm(&x[i * hidden], &h[i * hidden], hidden, layer.inputNorm.data(), eps);
        });
        project({{&layer.q, q.data(), qWidth}, {&layer.k, k.data(), kvWidth},
                 {&layer.v, v.data(), kvWidth}},
                S, h.data());
        perToken([&](std::size_t i) {
            for (std::size_t head = 0; head < qWidth / d; ++head) {
                float* row = &q[i * qWidth + head * d];
                rmsNorm(row, row, d, layer.qNorm.data(), eps);
                // The rotation has to follow the norm: the norm's weights scale each dimension
                // separately, and rotating pairs of dimensions first would give a different
                // result. Values get neither.
                ropeRotateHalf(row, d, &cos[i * d / 2], &sin[i * d / 2]);
            }
            for (std::size_t head = 0; head < kvWidth / d; ++head) {
                float* row = &k[i * kvWidth + head * d];
                rmsNorm(row, row, d, layer.kNorm.data(), eps);
                ropeRotateHalf(row, d, &cos[i * d / 2], &sin[i * d / 2]);
            }
            // The step's keys and values as the cache keeps them; attention reads them so.
            fromFloat(&k[i * kvWidth], &keys[i * kvWidth], cache.type(), kvWidth);
            fromFloat(&v[i * kvWidth], &values[i * kvWidth], cache.type(), kvWidth);
        });
        // attend() receives the step's keys and values as arguments, before commit() stores them,
        // so what this layer's cache holds at this point comes from earlier steps.
        attend(pool_, shape, AttentionStep{cache, l, start, S}, q.data(), keys.data(),
               values.data(), attended.data(), scratch);
        cache.commit(l, S, keys.data(), values.data());
        project({{&layer.o, projected.data(), hidden}}, S, attended.data());

        // Feed-forward block, after the residual.
        perToken([&](std::size_t i) {
            // The attention output must be in x before the norm, since the feed-forward block
            // reads the updated residual.
            add(&x[i * hidden], &projected[i * hidden], hidden);
            rmsNorm(&x[i * hidden], &h[i * hidden], hidden, layer.postAttentionNorm.data(), eps);
        });
        gateUp(layer, S, h.data(), gate.data(), up.data());
        // `projected` is free again here, its attention output having been added to x above.
        project({{&layer.down, projected.data(), hidden}}, S, gate.data());
        perToken([&](std::size_t i) { add(&x[i * hidden], &projected[i * hidden], hidden); });
    }
    // Advanced once, after every layer has stored its rows: the length is shared by the layers and
    // marks where the next step starts.
    cache.advance(S);
    // A stop noticed here saves the product over the whole vocabulary.
    stop.throwIfSet();

    // The last token's logits over the tied embedding.
    std::vector<float> last(hidden);
    // Earlier rows of x are not needed: their keys and values are in the cache, and only the last
    // token's logits are returned.
    rmsNorm(&x[(S - 1) * hidden], last.data(), hidden, weights_.finalNorm.data(), eps);
    std::vector<float> logits(static_cast<std::size_t>(config_.vocabSize));
    quantMatvec(pool_, weights_.embedding, last.data(), logits.data());
    return logits;
}

}  // namespace lark::engines::qwen
