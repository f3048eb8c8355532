// The fused attention's one body, written against a vector policy `V` (internal to
// engines/compute). Each ISA's translation unit includes it after its own target pragma inside
// a namespace of its own, so the same source compiles once per instruction set.
//
// V provides: type, width, rowGroup (queries a register block holds: a divisor of kQueryBlock),
// zero(), set1(f), load(p), loadHalf(p) (IEEE binary16, widened), store(p, v), fma(a, b, c) = a·b + c,
// add(a, b), sub(a, b), mul(a, b), max(a, b), exp2(v) (for v ≤ kHeadroom), reduceSum(v), reduceMax(v).
//
// Included only by Attention*.cpp, after <algorithm>, <cmath>, <limits>, <vector> and Attention.hpp.

constexpr std::size_t kQueryBlock = 48;
constexpr std::size_t kKeyBlock = 128;
constexpr std::size_t kMaxHeadWidth = 128;
constexpr float kLog2e = 1.44269504088896341f;
// How far (in units of log2 e) a key block's scores may rise above a row's reference before the
// block's weights are taken again against its own maximum (see attendBlock).
constexpr float kHeadroom = 64.0f;

// A single query's keys are split into chunks of this many, each an item of its own: the decoder's
// one query then still gives every thread work.
constexpr std::size_t kKeyChunk = 256;

// What an item over a chunk of keys leaves for the combination: the unnormalised output row,
// its running maximum and sum.
struct Partial {
    float* o;
    float* maximum;
    float* sum;
};

// Lanes of keys or values as fp32: stored in fp32, or in binary16 (the cross-attention's blocks).
template <class V>
typename V::type widen(const float* p) {
    return V::load(p);
}
template <class V>
typename V::type widen(const std::uint16_t* p) {
    return V::loadHalf(p);
}

// One (head, query block) item over the keys [keyBegin, keyEnd) (keyBegin a multiple of the key
// block), its queries R at a time (V::rowGroup, or 1 for the decoder's single query). q, out: the block's
// first row at this head's columns. With `partial`, the single row's state goes there instead.
// Keys and values are fp32 or binary16 (E: float or std::uint16_t).
template <class V, std::size_t kRowGroup, class E>
void attendBlock(const AttentionShape& shape, std::size_t query0, std::size_t rows, const float* q,
                 std::size_t qStride, const E* kt, std::size_t ktStride, const E* v, std::size_t vStride,
                 std::size_t keyBegin, std::size_t keyEnd, float* out, std::size_t outStride,
                 const Partial* partial = nullptr) {
    using T = typename V::type;
    constexpr std::size_t W = V::width;
    const std::size_t d = shape.headWidth;
    // the queries scaled by scale · log2 e, so the scores come out in units of log2 e and the
    // softmax takes 2^x (a cheaper polynomial than e^x's)
    alignas(64) float qs[kQueryBlock * kMaxHeadWidth];  // zero past `rows`
    alignas(64) float o[kQueryBlock * kMaxHeadWidth];
    alignas(64) float s[kQueryBlock * kKeyBlock];  // a key block's scores
    alignas(64) float p[kQueryBlock * kKeyBlock];  // and their weights
    float maxima[kQueryBlock], sums[kQueryBlock];
    const std::size_t groups = (rows + kRowGroup - 1) / kRowGroup;
    const std::size_t padded = groups * kRowGroup;
    const float scale = shape.scale * kLog2e;
    for (std::size_t r = 0; r < padded; ++r) {
        for (std::size_t c = 0; c < d; ++c) qs[r * d + c] = r < rows ? q[r * qStride + c] * scale : 0.0f;
        for (std::size_t c = 0; c < d; ++c) o[r * d + c] = 0.0f;
        maxima[r] = -std::numeric_limits<float>::infinity();
        sums[r] = 0.0f;
    }
    // Keys this block's last query sees.
    const std::size_t seen =
        std::min(keyEnd, shape.causal ? std::min(shape.keys, shape.queryOffset + query0 + rows) : shape.keys);
    for (std::size_t key0 = keyBegin; key0 < seen; key0 += kKeyBlock) {
        const std::size_t blockKeys = std::min(kKeyBlock, seen - key0);
        // scores = qs · Kᵀ for kRowGroup rows × 2W keys at a time, every group of rows in turn
        // over one 2W-key column of the block's keys (it stays in L1 while they pass). A single
        // row (the decoder's query) takes 8W keys a pass instead: two accumulators would leave it
        // waiting on the multiply-add's latency, d deep.
        std::size_t column = 0;
        if constexpr (kRowGroup == 1) {
            constexpr std::size_t kColumns = 8;
            for (; column + kColumns * W <= blockKeys; column += kColumns * W) {
                T acc[kColumns];
                for (T& a : acc) a = V::zero();
                const E* k = kt + key0 + column;
                for (std::size_t c = 0; c < d; ++c) {
                    const T b = V::set1(qs[c]);
                    for (std::size_t u = 0; u < kColumns; ++u) acc[u] = V::fma(b, widen<V>(k + c * ktStride + u * W), acc[u]);
                }
                for (std::size_t u = 0; u < kColumns; ++u) V::store(s + column + u * W, acc[u]);
            }
        }
        for (std::size_t j = column; j < blockKeys; j += 2 * W) {  // the scores past blockKeys go unread
            for (std::size_t g = 0; g < groups; ++g) {
                const float* qg = qs + g * kRowGroup * d;
                T acc[kRowGroup][2];
                for (auto& row : acc) row[0] = row[1] = V::zero();
                const E* k = kt + key0 + j;
                for (std::size_t c = 0; c < d; ++c) {
                    const T k0 = widen<V>(k + c * ktStride), k1 = widen<V>(k + c * ktStride + W);
                    for (std::size_t r = 0; r < kRowGroup; ++r) {
                        const T b = V::set1(qg[r * d + c]);
                        acc[r][0] = V::fma(b, k0, acc[r][0]);
                        acc[r][1] = V::fma(b, k1, acc[r][1]);
                    }
                }
                for (std::size_t r = 0; r < kRowGroup; ++r) {
                    V::store(s + (g * kRowGroup + r) * kKeyBlock + j, acc[r][0]);
                    V::store(s + (g * kRowGroup + r) * kKeyBlock + j + W, acc[r][1]);
                }
            }
        }
        // The online softmax: each row's scores to weights against a reference, the maximum of the
        // blocks before, in one pass that takes the block's maximum beside them. Where a block
        // rises more than kHeadroom above the reference (and in the first block a row sees) its
        // weights are taken again against its own maximum, which becomes the reference, and what
        // the row holds so far is scaled down to it. (Weights up to 2^kHeadroom cost fp32 no
        // precision; the sums divide it out. Such a block's first-pass weights, past 2^x's range,
        // are wrong and go unused.)
        for (std::size_t r = 0; r < padded; ++r) {
            const float* row = s + r * kKeyBlock;
            float* weights = p + r * kKeyBlock;
            std::size_t visible = blockKeys;
            if (shape.causal) {
                const std::size_t position = shape.queryOffset + query0 + r;
                visible = position < key0 ? 0 : std::min(blockKeys, position + 1 - key0);
            }
            if (r >= rows) visible = 0;
            // weights = 2^(row − against), their sum returned and the row's maximum left in top
            const auto weigh = [&](float against, float& top) {
                const T t = V::set1(against);
                T topv = t, total = V::zero();
                std::size_t j = 0;
                for (; j + W <= visible; j += W) {
                    const T x = V::load(row + j);
                    topv = V::max(topv, x);
                    const T e = V::exp2(V::sub(x, t));
                    V::store(weights + j, e);
                    total = V::add(total, e);
                }
                top = V::reduceMax(topv);
                float sum = V::reduceSum(total);
                for (; j < visible; ++j) {
                    top = std::max(top, row[j]);
                    weights[j] = std::exp2(row[j] - against);
                    sum += weights[j];
                }
                return sum;
            };
            float sum = 0.0f, correction = 1.0f;
            if (visible > 0) {
                const float reference = maxima[r];
                const bool first = reference == -std::numeric_limits<float>::infinity();
                float top = reference;
                if (first) {
                    T topv = V::set1(top);
                    std::size_t m = 0;
                    for (; m + W <= visible; m += W) topv = V::max(topv, V::load(row + m));
                    top = V::reduceMax(topv);
                    for (; m < visible; ++m) top = std::max(top, row[m]);
                } else {
                    sum = weigh(reference, top);
                }
                if (first || top - reference > kHeadroom) {
                    float unused;
                    sum = weigh(top, unused);
                    correction = std::exp2(reference - top);
                    maxima[r] = top;
                }
            }
            for (std::size_t j = visible; j < kKeyBlock; ++j) weights[j] = 0.0f;
            sums[r] = sums[r] * correction + sum;
            if (correction != 1.0f) {
                const T cv = V::set1(correction);
                for (std::size_t c = 0; c < d; c += W) V::store(o + r * d + c, V::mul(V::load(o + r * d + c), cv));
            }
        }
        // o += p · V for kRowGroup rows × 2W channels at a time, every group of rows in turn over
        // one 2W-channel column of the block's values; a single row sums every fourth key apart
        // (8 accumulators, not 2, for the same latency)
        for (std::size_t c = 0; c < d; c += 2 * W) {
            if constexpr (kRowGroup == 1) {
                constexpr std::size_t kSets = 4;
                T acc[kSets][2];
                acc[0][0] = V::load(o + c);
                acc[0][1] = V::load(o + c + W);
                for (std::size_t i = 1; i < kSets; ++i) acc[i][0] = acc[i][1] = V::zero();
                const E* vr = v + key0 * vStride + c;
                std::size_t j = 0;
                for (; j + kSets <= blockKeys; j += kSets)
                    for (std::size_t i = 0; i < kSets; ++i) {
                        const E* row = vr + (j + i) * vStride;
                        const T b = V::set1(p[j + i]);
                        acc[i][0] = V::fma(b, widen<V>(row), acc[i][0]);
                        acc[i][1] = V::fma(b, widen<V>(row + W), acc[i][1]);
                    }
                for (; j < blockKeys; ++j) {
                    const T b = V::set1(p[j]);
                    acc[0][0] = V::fma(b, widen<V>(vr + j * vStride), acc[0][0]);
                    acc[0][1] = V::fma(b, widen<V>(vr + j * vStride + W), acc[0][1]);
                }
                V::store(o + c, V::add(V::add(acc[0][0], acc[1][0]), V::add(acc[2][0], acc[3][0])));
                V::store(o + c + W, V::add(V::add(acc[0][1], acc[1][1]), V::add(acc[2][1], acc[3][1])));
                continue;
            }
            for (std::size_t g = 0; g < groups; ++g) {
                float* og = o + g * kRowGroup * d + c;
                T acc[kRowGroup][2];
                for (std::size_t r = 0; r < kRowGroup; ++r) {
                    acc[r][0] = V::load(og + r * d);
                    acc[r][1] = V::load(og + r * d + W);
                }
                const E* vr = v + key0 * vStride + c;
                const float* pg = p + g * kRowGroup * kKeyBlock;
                for (std::size_t j = 0; j < blockKeys; ++j, vr += vStride) {
                    const T v0 = widen<V>(vr), v1 = widen<V>(vr + W);
                    for (std::size_t r = 0; r < kRowGroup; ++r) {
                        const T b = V::set1(pg[r * kKeyBlock + j]);
                        acc[r][0] = V::fma(b, v0, acc[r][0]);
                        acc[r][1] = V::fma(b, v1, acc[r][1]);
                    }
                }
                for (std::size_t r = 0; r < kRowGroup; ++r) {
                    V::store(og + r * d, acc[r][0]);
                    V::store(og + r * d + W, acc[r][1]);
                }
            }
        }
    }
    if (partial) {
        for (std::size_t c = 0; c < d; ++c) partial->o[c] = o[c];
        *partial->maximum = maxima[0];
        *partial->sum = sums[0];
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const float inverse = sums[r] > 0.0f ? 1.0f / sums[r] : 0.0f;
        for (std::size_t c = 0; c < d; ++c) out[r * outStride + c] = o[r * d + c] * inverse;
    }
}

// Where an item (head, chunk of keys) of one query finds its keys and values: the chunk's first
// key in Kᵀ (channel rows ktStride apart) and in V (rows vStride apart), fp32 or binary16.
template <class E>
struct ChunkSource {
    const E* kt;
    std::size_t ktStride;
    const E* v;
    std::size_t vStride;
};

// One query over the keys [0, seen): (head × chunk of keys) items, each where chunkAt(h, chunk)
// says, then per head the chunks' states combined. With `fetch` an item asks for all its keys and
// values before it starts.
template <class V, class ChunkAt>
void attendChunks(ComputePool& pool, const AttentionShape& shape, std::size_t seen, const float* q,
                  const ChunkAt& chunkAt, bool fetch, float* out) {
    const std::size_t d = shape.headWidth;
    const std::size_t chunks = (seen + kKeyChunk - 1) / kKeyChunk;
    thread_local std::vector<float> state;  // [heads][chunks]: o (d floats), maximum, sum
    state.resize(shape.heads * chunks * (d + 2));
    float* states = state.data();
    pool.parallelFor(shape.heads * chunks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t h = item / chunks, chunk = item % chunks;
            float* at = states + item * (d + 2);
            const Partial partial{at, at + d, at + d + 1};
            const auto source = chunkAt(h, chunk);
            // the item's keys and values all on their way before the first product waits on one
            // (a decoder's cache has left the cache since the last token)
            const std::size_t keys = std::min(seen, (chunk + 1) * kKeyChunk) - chunk * kKeyChunk;
            if (fetch) {
                for (std::size_t c = 0; c < d; ++c)
                    for (std::size_t j = 0; j < keys; j += 16) __builtin_prefetch(source.kt + c * source.ktStride + j);
                for (std::size_t j = 0; j < keys; ++j)
                    for (std::size_t c = 0; c < d; c += 16) __builtin_prefetch(source.v + j * source.vStride + c);
            }
            // (the chunk's keys all seen: no mask within it)
            AttentionShape chunkShape = shape;
            chunkShape.keys = keys;
            chunkShape.causal = false;
            attendBlock<V, 1>(chunkShape, 0, 1, q + h * d, 0, source.kt, source.ktStride, source.v, source.vStride, 0,
                              keys, nullptr, 0, &partial);
        }
    });
    for (std::size_t h = 0; h < shape.heads; ++h) {
        const float* first = states + h * chunks * (d + 2);
        float top = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < chunks; ++c) top = std::max(top, first[c * (d + 2) + d]);
        float total = 0.0f;
        float* o = out + h * d;
        for (std::size_t j = 0; j < d; ++j) o[j] = 0.0f;
        for (std::size_t c = 0; c < chunks; ++c) {
            const float* st = first + c * (d + 2);
            if (st[d + 1] == 0.0f) continue;  // a chunk that saw nothing
            const float weight = std::exp2(st[d] - top);
            total += st[d + 1] * weight;
            for (std::size_t j = 0; j < d; ++j) o[j] += st[j] * weight;
        }
        const float inverse = total > 0.0f ? 1.0f / total : 0.0f;
        for (std::size_t j = 0; j < d; ++j) o[j] *= inverse;
    }
}

// One query over keys in the transposed layout.
template <class V>
void attendOne(ComputePool& pool, const AttentionShape& shape, const float* q, const float* kt, const float* v,
               std::size_t vStride, float* out) {
    const std::size_t d = shape.headWidth;
    const std::size_t stride = keyStride(shape.keys);
    const std::size_t seen = shape.causal ? std::min(shape.keys, shape.queryOffset + 1) : shape.keys;
    attendChunks<V>(pool, shape, seen, q,
                    [&](std::size_t h, std::size_t chunk) {
                        const std::size_t key0 = chunk * kKeyChunk;
                        return ChunkSource<float>{kt + h * d * stride + key0, stride, v + key0 * vStride + h * d,
                                                  vStride};
                    },
                    true, out);
}

// One query over keys and values in binary16 blocks (packKeyValueBlocks): every key seen. An
// item's block is one contiguous stream, which the hardware prefetchers follow by themselves
// (asking for it first measured 5–8 % slower on 2 Zen 2 cores, the same on 15).
template <class V>
void attendOneOverBlocks(ComputePool& pool, const AttentionShape& shape, const float* q,
                         const std::uint16_t* blocks, float* out) {
    const std::size_t d = shape.headWidth;
    const std::size_t chunks = (shape.keys + kKeyChunk - 1) / kKeyChunk;
    attendChunks<V>(pool, shape, shape.keys, q,
                    [&](std::size_t h, std::size_t chunk) {
                        const std::uint16_t* block = blocks + (h * chunks + chunk) * 2 * d * kKeyChunk;
                        return ChunkSource<std::uint16_t>{block, kKeyChunk, block + d * kKeyChunk, d};
                    },
                    false, out);
}

template <class V>
void attendAll(ComputePool& pool, const AttentionShape& shape, const float* q, std::size_t qStride, const float* kt,
               const float* v, std::size_t vStride, float* out, std::size_t outStride) {
    const std::size_t blocks = (shape.queries + kQueryBlock - 1) / kQueryBlock;
    const std::size_t stride = keyStride(shape.keys);
    if (shape.queries == 1 && shape.keys > kKeyChunk) return attendOne<V>(pool, shape, q, kt, v, vStride, out);
    pool.parallelFor(shape.heads * blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t h = item / blocks;
            const std::size_t query0 = (item % blocks) * kQueryBlock;
            const std::size_t rows = std::min(kQueryBlock, shape.queries - query0);
            const std::size_t column = h * shape.headWidth;
            const auto block = rows == 1 ? attendBlock<V, 1, float> : attendBlock<V, V::rowGroup, float>;
            block(shape, query0, rows, q + query0 * qStride + column, qStride, kt + column * stride, stride,
                  v + column, vStride, 0, shape.keys, out + query0 * outStride + column, outStride, nullptr);
        }
    });
}
