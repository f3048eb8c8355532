// The prefill attention's item body, written against a vector policy `V` (internal to
// engines/qwen/Attention.cpp, which includes it once per instruction set after that set's target
// pragma, inside a namespace of its own, after Span and the item's description).
//
// V provides: type, width, vectors (registers of rows a tile holds), tileKeys (keys or channels a
// tile broadcasts: the tile's accumulators are tileKeys × vectors), zero(), set1(f), load(p),
// store(p, v), fma(a, b, c) = a·b + c, mul, add, sub, max, exp2(v) (2^v for v ≤ 0, 0 at −inf),
// hiddenToZero(v) (−inf lanes become 0).
//
// The item's rows r = i · group + g (query i of the block, head g of the key-value head's group)
// run along the vectors, transposed: qT[c][r], the scores sT[j][r] = Σ_c K[j][c] · qT[c][r], the
// output oT[c][r] += Σ_j V[j][c] · sT[j][r]. A tile broadcasts tileKeys keys' (or channels')
// elements against `vectors` registers of rows, so the keys and values are read in their own
// row-major fp32 layout and every row's softmax runs down a column, vectorised across rows. The
// item's scale carries log2 e, so the scores are in units of it and the softmax takes 2^x (a
// third fewer operations than e^x, whose own first step is that change of base).

template <class V, std::size_t RK>
void scoreTile(const float* k, std::size_t d, std::size_t ldk, const float* qT, std::size_t ld, float* sT) {
    using T = typename V::type;
    constexpr std::size_t NV = V::vectors, W = V::width;
    T acc[RK][NV];
    for (auto& row : acc)
        for (T& a : row) a = V::zero();
    for (std::size_t c = 0; c < d; ++c) {
        T qv[NV];
        for (std::size_t v = 0; v < NV; ++v) qv[v] = V::load(qT + c * ld + v * W);
        for (std::size_t t = 0; t < RK; ++t) {
            const T b = V::set1(k[t * ldk + c]);
            for (std::size_t v = 0; v < NV; ++v) acc[t][v] = V::fma(b, qv[v], acc[t][v]);
        }
    }
    for (std::size_t t = 0; t < RK; ++t)
        for (std::size_t v = 0; v < NV; ++v) V::store(sT + t * ld + v * W, acc[t][v]);
}

// oT[c][r] = old[r] · oT[c][r] + Σ_j value_j[c] · sT[j][r] for RK channels c from `value`'s first
// and one tile of rows.
template <class V, std::size_t RK>
void valueTile(const float* value, std::size_t ldk, std::size_t n, const float* sT, std::size_t ld,
               const float* old, float* oT) {
    using T = typename V::type;
    constexpr std::size_t NV = V::vectors, W = V::width;
    T acc[RK][NV];
    {
        T o[NV];
        for (std::size_t v = 0; v < NV; ++v) o[v] = V::load(old + v * W);
        for (std::size_t t = 0; t < RK; ++t)
            for (std::size_t v = 0; v < NV; ++v) acc[t][v] = V::mul(V::load(oT + t * ld + v * W), o[v]);
    }
    for (std::size_t j = 0; j < n; ++j) {
        T p[NV];
        for (std::size_t v = 0; v < NV; ++v) p[v] = V::load(sT + j * ld + v * W);
        for (std::size_t t = 0; t < RK; ++t) {
            const T b = V::set1(value[j * ldk + t]);
            for (std::size_t v = 0; v < NV; ++v) acc[t][v] = V::fma(b, p[v], acc[t][v]);
        }
    }
    for (std::size_t t = 0; t < RK; ++t)
        for (std::size_t v = 0; v < NV; ++v) V::store(oT + t * ld + v * W, acc[t][v]);
}

template <class V, std::size_t... I>
constexpr auto scoreTiles(std::index_sequence<I...>) {
    using Tile = void (*)(const float*, std::size_t, std::size_t, const float*, std::size_t, float*);
    return std::array<Tile, sizeof...(I)>{scoreTile<V, I + 1>...};
}
template <class V, std::size_t... I>
constexpr auto valueTiles(std::index_sequence<I...>) {
    using Tile = void (*)(const float*, std::size_t, std::size_t, const float*, std::size_t, const float*, float*);
    return std::array<Tile, sizeof...(I)>{valueTile<V, I + 1>...};
}

// tile(j, count) over [0, n) in tiles of RK, the last two evened out where the remainder alone
// would make a narrow tile (too few accumulators to hide the multiply-adds' latency: 128 keys
// in tiles of 6 end in 4 + 4, not 2).
template <std::size_t RK, class Tile>
void overTiles(std::size_t n, const Tile& tile) {
    const std::size_t rest = n % RK;
    std::size_t j = 0;
    if (rest != 0 && 2 * rest < RK && n > RK) {
        for (; j + RK + rest < n; j += RK) tile(j, RK);
        const std::size_t first = (RK + rest + 1) / 2;
        tile(j, first);
        tile(j + first, RK + rest - first);
        return;
    }
    for (; j + RK <= n; j += RK) tile(j, RK);
    if (j < n) tile(j, n - j);
}

// One (key-value head × block of queries) item over every key block its queries see.
template <class V>
void attendItem(const Span& span, const PrefillItem& item, PrefillBuffers& buffers) {
    using T = typename V::type;
    constexpr std::size_t W = V::width, RW = W * V::vectors, RK = V::tileKeys;
    static constexpr auto kScoreTiles = scoreTiles<V>(std::make_index_sequence<RK>());
    static constexpr auto kValueTiles = valueTiles<V>(std::make_index_sequence<RK>());
    const std::size_t d = item.d, group = item.group, rows = item.queries * group;
    // (the buffers' rows ld floats apart: the tiles' rows and kSkew more, see PrefillBuffers)
    const std::size_t tiled = (rows + RW - 1) / RW * RW, ld = tiled + kSkew, ldk = item.ldk;
    buffers.reserve(d, ld);
    float* qT = buffers.qT.data();
    float* sT = buffers.sT.data();
    float* oT = buffers.oT.data();
    float* top = buffers.top.data();
    float* total = buffers.total.data();
    float* old = buffers.old.data();
    for (std::size_t i = 0; i < item.queries; ++i)
        for (std::size_t g = 0; g < group; ++g) {
            const float* from = item.q + i * item.qStride + g * d;
            float* to = qT + i * group + g;
            for (std::size_t c = 0; c < d; ++c) to[c * ld] = from[c] * item.scale;
        }
    for (std::size_t c = 0; c < d; ++c) std::fill(qT + c * ld + rows, qT + (c + 1) * ld, 0.0f);
    std::fill_n(oT, d * ld, 0.0f);
    std::fill_n(top, ld, kHidden);
    std::fill_n(total, ld, 0.0f);
    // The block's last query sees keys up to cached + i0 + queries − 1; none past them.
    const std::size_t seen = span.cached() + item.i0 + item.queries;
    for (std::size_t j0 = 0; j0 < seen; j0 += kPrefillBlock) {
        const std::size_t n = std::min(kPrefillBlock, seen - j0);
        // (a block out of the window of every query here adds nothing: not computed)
        if (span.seesNone(j0, j0 + n, item.i0)) continue;
        const float* k = item.keys + j0 * ldk;
        for (std::size_t r0 = 0; r0 < tiled; r0 += RW) {
            overTiles<RK>(n, [&](std::size_t j, std::size_t count) {
                kScoreTiles[count - 1](k + j * ldk, d, ldk, qT + r0, ld, sT + j * ld + r0);
            });
        }
        // A block every query of this one sees whole (every key before the step and every step
        // key up to the first query, inside the window) needs no mask.
        if (!span.seesAll(j0, j0 + n, item.i0, item.i0 + item.queries)) {
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t i = 0; i < item.queries; ++i)
                    if (!span.sees(j0 + j, item.i0 + i)) std::fill_n(sT + j * ld + i * group, group, kHidden);
        }
        // Online softmax down each row's column: the weights against the new maximum (a row that
        // has seen nothing yet keeps −inf and weighs everything by 0), and the factor `old` that
        // rescales what the output holds so far.
        for (std::size_t r = 0; r < tiled; r += W) {
            const T before = V::load(top + r);
            T blockTop = V::set1(kHidden);
            for (std::size_t j = 0; j < n; ++j) blockTop = V::max(blockTop, V::load(sT + j * ld + r));
            const T now = V::max(before, blockTop);
            const T shift = V::hiddenToZero(now);
            T sum = V::zero();
            for (std::size_t j = 0; j < n; ++j) {
                const T e = V::exp2(V::sub(V::load(sT + j * ld + r), shift));
                V::store(sT + j * ld + r, e);
                sum = V::add(sum, e);
            }
            const T factor = V::exp2(V::sub(before, shift));
            V::store(old + r, factor);
            V::store(total + r, V::fma(V::load(total + r), factor, sum));
            V::store(top + r, now);
        }
        const float* value = item.values + j0 * ldk;
        for (std::size_t r0 = 0; r0 < tiled; r0 += RW) {
            overTiles<RK>(d, [&](std::size_t c, std::size_t count) {
                kValueTiles[count - 1](value + c, ldk, n, sT + r0, ld, old + r0, oT + c * ld + r0);
            });
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        float* dst = item.out + (r / group) * item.qStride + (r % group) * d;
        const float inverse = total[r] > 0 ? 1.0f / total[r] : 0.0f;
        for (std::size_t c = 0; c < d; ++c) dst[c] = oT[c * ld + r] * inverse;
    }
}
