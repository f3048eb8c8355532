#include "engines/qwen/QwenModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engines/compute/Convert.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/compute/RowKernels.hpp"

namespace lark::engines::qwen {

// The geometry of one forward step.
struct QwenModel::Step {
    std::size_t tokens;  // S
    std::size_t start;   // position of the first token
    const KVCache& cache;
};

QwenModel::QwenModel(const std::filesystem::path& folder, ComputePool& pool, const StopFlag& stop)
    : config_(QwenConfig::read(folder / "config.json")),
      file_((stop.throwIfSet(), folder / "model.safetensors")),
      weights_((stop.throwIfSet(), QwenWeights::bind(config_, file_))),
      pool_(pool) {
    // Every token reads every matrix: have the kernel read the file ahead of the first one.
    file_.file().adviseWillNeed();
}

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
        project({{&layer.gate, gate, layer.gate.rows()}, {&layer.up, up, layer.up.rows()}}, m, x);
        siluMultiply(gate, up, m * layer.gate.rows());
        return;
    }
    QuantizedInput input;
    input.prepare(pool_, x, m, layer.gate.cols(), layer.gate.cols(), layer.gate.groupSize());
    quantGateUp(pool_, input, layer.gate, layer.up, gate, layer.gate.rows());
}

namespace {

// Eight partial sums, so the compiler can keep them in vector lanes.
float dot(const float* a, const float* b, std::size_t n) {
    float partial[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t l = 0; l < 8; ++l) partial[l] += a[i + l] * b[i + l];
    }
    float sum = 0;
    for (; i < n; ++i) sum += a[i] * b[i];
    for (float p : partial) sum += p;
    return sum;
}

// Steps of at most this many tokens attend row by row; longer ones through the GEMM.
constexpr std::size_t fewTokens = 8;

}  // namespace

void QwenModel::attention(const Step& step, std::size_t layer, const float* q,
                          const std::uint16_t* keys, const std::uint16_t* values,
                          float* out) const {
    const auto& cache = step.cache;
    const auto d = static_cast<std::size_t>(config_.headDim);
    const auto heads = static_cast<std::size_t>(config_.headCount);
    const auto kvHeads = static_cast<std::size_t>(config_.kvHeadCount);
    const std::size_t group = heads / kvHeads;
    const std::size_t width = kvHeads * d;
    const std::size_t cached = cache.cached();
    const std::size_t span = cached + step.tokens;  // keys a query may see: the cache, the step
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    constexpr float hidden = -std::numeric_limits<float>::infinity();

    // Key or value j of key-value head kv: the cache's slots first, then the step's own rows.
    std::vector<std::size_t> positions(span);
    for (std::size_t j = 0; j < cached; ++j) positions[j] = cache.slotPosition(j);
    for (std::size_t i = 0; i < step.tokens; ++i) positions[cached + i] = step.start + i;
    auto keyRow = [&](std::size_t kv, std::size_t j) {
        return j < cached ? cache.keys(layer, j) + kv * d : keys + (j - cached) * width + kv * d;
    };
    auto valueRow = [&](std::size_t kv, std::size_t j) {
        return j < cached ? cache.values(layer, j) + kv * d
                          : values + (j - cached) * width + kv * d;
    };

    if (step.tokens <= fewTokens) {
        // Decoding: each key-value head on a thread of its own, reading the 16-bit rows once.
        pool_.parallelFor(kvHeads, 1, [&](std::size_t begin, std::size_t end) {
            std::vector<float> row(d);
            std::vector<float> scores(step.tokens * group * span);
            for (std::size_t kv = begin; kv < end; ++kv) {
                auto query = [&](std::size_t i, std::size_t g) {
                    return q + i * heads * d + (kv * group + g) * d;
                };
                for (std::size_t j = 0; j < span; ++j) {
                    toFloat(keyRow(kv, j), cache.type(), row.data(), d);
                    for (std::size_t i = 0; i < step.tokens; ++i) {
                        const bool seen = cache.visible(positions[j], step.start + i);
                        for (std::size_t g = 0; g < group; ++g) {
                            scores[(i * group + g) * span + j] =
                                seen ? dot(query(i, g), row.data(), d) * scale : hidden;
                        }
                    }
                }
                for (std::size_t r = 0; r < step.tokens * group; ++r) {
                    softmax(&scores[r * span], span);
                }
                for (std::size_t i = 0; i < step.tokens; ++i) {
                    for (std::size_t g = 0; g < group; ++g) {
                        std::fill_n(out + i * heads * d + (kv * group + g) * d, d, 0.0f);
                    }
                }
                for (std::size_t j = 0; j < span; ++j) {
                    toFloat(valueRow(kv, j), cache.type(), row.data(), d);
                    for (std::size_t i = 0; i < step.tokens; ++i) {
                        for (std::size_t g = 0; g < group; ++g) {
                            const float p = scores[(i * group + g) * span + j];
                            if (p == 0) continue;
                            float* o = out + i * heads * d + (kv * group + g) * d;
                            for (std::size_t c = 0; c < d; ++c) o[c] += p * row[c];
                        }
                    }
                }
            }
        });
        return;
    }

    // Prefill: per head, scores = Q·Kᵀ and out = softmax(scores)·V as matrix products.
    std::vector<float> k(span * d);
    std::vector<float> v(span * d);
    std::vector<float> scores(step.tokens * span);
    for (std::size_t kv = 0; kv < kvHeads; ++kv) {
        for (std::size_t j = 0; j < span; ++j) {
            toFloat(keyRow(kv, j), cache.type(), &k[j * d], d);
            toFloat(valueRow(kv, j), cache.type(), &v[j * d], d);
        }
        for (std::size_t g = 0; g < group; ++g) {
            const std::size_t head = kv * group + g;
            gemmF32(pool_, step.tokens, span, d, q + head * d, heads * d, k.data(), d,
                    Transpose::Yes, scores.data(), span);
            for (std::size_t i = 0; i < step.tokens; ++i) {
                float* row = &scores[i * span];
                for (std::size_t j = 0; j < span; ++j) {
                    row[j] = cache.visible(positions[j], step.start + i) ? row[j] * scale : hidden;
                }
                softmax(row, span);
            }
            gemmF32(pool_, step.tokens, d, span, scores.data(), span, v.data(), d, Transpose::No,
                    out + head * d, heads * d);
        }
    }
}

std::vector<float> QwenModel::forward(std::span<const int> tokens, KVCache& cache,
                                      const StopFlag& stop) const {
    const std::size_t S = tokens.size();
    if (S == 0) throw EngineError("forward step without tokens");
    const auto hidden = static_cast<std::size_t>(config_.hiddenSize);
    const auto inter = static_cast<std::size_t>(config_.intermediateSize);
    const auto d = static_cast<std::size_t>(config_.headDim);
    const std::size_t qWidth = static_cast<std::size_t>(config_.headCount) * d;
    const std::size_t kvWidth = static_cast<std::size_t>(config_.kvHeadCount) * d;
    const auto eps = static_cast<float>(config_.rmsNormEps);
    const Step step{S, cache.length(), cache};
    if (step.start + S > static_cast<std::size_t>(config_.maxPositions)) {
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
        ropeAngles(step.start + i, d, static_cast<float>(config_.ropeTheta), &cos[i * d / 2],
                   &sin[i * d / 2]);
    }

    std::vector<float> h(S * hidden), q(S * qWidth), k(S * kvWidth), v(S * kvWidth);
    std::vector<float> attended(S * qWidth), projected(S * hidden);
    std::vector<float> gate(S * inter), up(S * inter);
    std::vector<std::uint16_t> keys(S * kvWidth), values(S * kvWidth);

    for (std::size_t l = 0; l < weights_.layers.size(); ++l) {
        stop.throwIfSet();
        const LayerWeights& layer = weights_.layers[l];

        // Attention block.
        for (std::size_t i = 0; i < S; ++i) {
            rmsNorm(&x[i * hidden], &h[i * hidden], hidden, layer.inputNorm.data(), eps);
        }
        project({{&layer.q, q.data(), qWidth}, {&layer.k, k.data(), kvWidth},
                 {&layer.v, v.data(), kvWidth}},
                S, h.data());
        for (std::size_t i = 0; i < S; ++i) {
            for (std::size_t head = 0; head < qWidth / d; ++head) {
                float* row = &q[i * qWidth + head * d];
                rmsNorm(row, row, d, layer.qNorm.data(), eps);
                ropeRotateHalf(row, d, &cos[i * d / 2], &sin[i * d / 2]);
            }
            for (std::size_t head = 0; head < kvWidth / d; ++head) {
                float* row = &k[i * kvWidth + head * d];
                rmsNorm(row, row, d, layer.kNorm.data(), eps);
                ropeRotateHalf(row, d, &cos[i * d / 2], &sin[i * d / 2]);
            }
        }
        // The step's keys and values as the cache keeps them; attention reads them so.
        fromFloat(k.data(), keys.data(), cache.type(), keys.size());
        fromFloat(v.data(), values.data(), cache.type(), values.size());
        attention(step, l, q.data(), keys.data(), values.data(), attended.data());
        cache.commit(l, S, keys.data(), values.data());
        project({{&layer.o, projected.data(), hidden}}, S, attended.data());
        for (std::size_t e = 0; e < x.size(); ++e) x[e] += projected[e];

        // Feed-forward block.
        for (std::size_t i = 0; i < S; ++i) {
            rmsNorm(&x[i * hidden], &h[i * hidden], hidden, layer.postAttentionNorm.data(), eps);
        }
        gateUp(layer, S, h.data(), gate.data(), up.data());
        project({{&layer.down, projected.data(), hidden}}, S, gate.data());
        for (std::size_t e = 0; e < x.size(); ++e) x[e] += projected[e];
    }
    cache.advance(S);
    stop.throwIfSet();

    // The last token's logits over the tied embedding.
    std::vector<float> last(hidden);
    rmsNorm(&x[(S - 1) * hidden], last.data(), hidden, weights_.finalNorm.data(), eps);
    std::vector<float> logits(static_cast<std::size_t>(config_.vocabSize));
    quantMatvec(pool_, weights_.embedding, last.data(), logits.data());
    return logits;
}

}  // namespace lark::engines::qwen
