#include "engines/whisper/TextDecoder.hpp"

#include <algorithm>

#include "engines/compute/Convert.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/compute/RowKernels.hpp"
#include "engines/whisper/WhisperModelError.hpp"

namespace lark::engines::whisper {

namespace {

Activations oneRow(std::vector<float> values) {
    Activations a;
    a.rows = 1;
    a.width = values.size();
    a.values = std::move(values);
    return a;
}

}  // namespace

TextDecoder::TextDecoder(const WhisperModel& model, ComputePool& pool)
    : model_(model), pool_(pool), layers_(model.decoder().layers.size()) {
    const auto width = static_cast<std::size_t>(model.geometry().width);
    for (auto& cache : layers_) {
        cache.keys.assign(WhisperGeometry::cachePositions * width, 0.0f);
        cache.values.assign(WhisperGeometry::cachePositions * width, 0.0f);
    }
    logits_.resize(WhisperGeometry::vocabulary);
}

void TextDecoder::listen(const Activations& encoded) {
    const auto& layers = model_.decoder().layers;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        layers_[i].crossKeys = apply(layers[i].crossAttention.key, encoded, pool_);
        layers_[i].crossValues = apply(layers[i].crossAttention.value, encoded, pool_);
    }
    restart();
}

std::vector<float> TextDecoder::attendCached(const Attention& a, const std::vector<float>& query,
                                             const float* keys, const float* values, std::size_t rows) const {
    const std::size_t width = query.size();
    const std::size_t head = WhisperGeometry::headWidth;
    const std::size_t heads = width / head;
    std::vector<float> out(width, 0.0f);
    pool_.parallelFor(heads, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> scores(rows);
        for (std::size_t h = begin; h < end; ++h) {
            const float* q = query.data() + h * head;
            for (std::size_t j = 0; j < rows; ++j) {
                const float* k = keys + j * width + h * head;
                float sum = 0.0f;
                for (std::size_t c = 0; c < head; ++c) sum += q[c] * k[c];
                scores[j] = sum * a.scale;
            }
            softmax(scores.data(), rows);
            float* o = out.data() + h * head;
            for (std::size_t j = 0; j < rows; ++j) {
                const float* v = values + j * width + h * head;
                const float w = scores[j];
                for (std::size_t c = 0; c < head; ++c) o[c] += w * v[c];
            }
        }
    });
    return out;
}

std::span<const float> TextDecoder::next(int token) {
    const auto& w = model_.decoder();
    const auto width = static_cast<std::size_t>(model_.geometry().width);
    if (position_ >= capacity()) {
        throw EngineError("the decoder's " + std::to_string(capacity()) + " positions are used up");
    }
    if (token < 0 || token >= WhisperGeometry::vocabulary) {
        throw EngineError("token " + std::to_string(token) + " is outside the vocabulary");
    }
    const auto p = static_cast<std::size_t>(position_);
    std::vector<float> x(width), embedded(width);
    toFloat(w.tokens.at({static_cast<std::size_t>(token), 0}), DType::F16, x.data(), width);
    toFloat(w.positions.at({p, 0}), DType::F16, embedded.data(), width);
    for (std::size_t c = 0; c < width; ++c) x[c] += embedded[c];

    Activations h = oneRow(std::move(x));
    for (std::size_t i = 0; i < w.layers.size(); ++i) {
        const auto& layer = w.layers[i];
        auto& cache = layers_[i];

        const Activations n = normalized(layer.selfAttentionNorm, h);
        const auto& sa = layer.selfAttention;
        const Activations q = apply(sa.query, n, pool_);
        const Activations k = apply(sa.key, n, pool_);
        const Activations v = apply(sa.value, n, pool_);
        std::copy(k.values.begin(), k.values.end(), cache.keys.begin() + static_cast<std::ptrdiff_t>(p * width));
        std::copy(v.values.begin(), v.values.end(), cache.values.begin() + static_cast<std::ptrdiff_t>(p * width));
        addInPlace(h, apply(sa.out, oneRow(attendCached(sa, q.values, cache.keys.data(), cache.values.data(), p + 1)),
                            pool_));

        const auto& ca = layer.crossAttention;
        const Activations cq = apply(ca.query, normalized(layer.crossAttentionNorm, h), pool_);
        addInPlace(h, apply(ca.out,
                            oneRow(attendCached(ca, cq.values, cache.crossKeys.values.data(),
                                                cache.crossValues.values.data(), cache.crossKeys.rows)),
                            pool_));

        Activations f = apply(layer.fc1, normalized(layer.mlpNorm, h), pool_);
        gelu(f.values.data(), f.values.size());
        addInPlace(h, apply(layer.fc2, f, pool_));
    }
    const Activations n = normalized(w.finalNorm, h);
    GemmOptions options;
    if (!w.logitsBias.empty()) options.bias = w.logitsBias.data();
    gemm(pool_, 1, n.values.data(), width, w.tokens, logits_.data(), logits_.size(), options);
    ++position_;
    return logits_;
}

}  // namespace lark::engines::whisper
