#include "engines/compute/Int4Kernels.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/Simd.hpp"
#include "engines/compute/TensorView.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace lark::engines::int4 {
namespace {

constexpr std::size_t kRows = 4;  // rows per pass of the integer bodies
static_assert(kRows == QuantizedMatrix::kBlockRows, "a pass of the integer bodies is one block");
using Layout = QuantizedMatrix::Layout;

// How far ahead of its reads a pass over the block layout fetches, in its one ascending stream
// (every line it reads asks for the one this far on): the next block's own place (5.6 KB at 2560
// columns, 21 KB at 9728) cost a decoding step 2.4–4.5 % more on 8 Zen 5 cores in rounds taken
// in turn, 2 KB no less than that, 3 KB 1.9 % more.
constexpr std::size_t kFetchAhead = 4096;

// Where a pass over R rows from r0 finds its bytes in the run of groups from g0 (a multiple of
// kRunGroups), in either layout: each row's scales and biases from group g0 on (2 bytes a group),
// its codes of the run's pair p (128 columns, 64 bytes) at code[i] + p · pairStride; `ahead`
// leads from any of these bytes to the one to fetch while it is read: the same byte of the next
// pass in the row layout, kFetchAhead on in the block layout's stream. In the block layout r0 is
// a block's first row and R = kBlockRows.
template <std::size_t R, Layout L>
struct PassBytes {
    static constexpr std::size_t pairStride = L == Layout::Rows ? 64 : 256;
    const std::byte* scale[R];
    const std::byte* bias[R];
    const std::byte* code[R];
    std::ptrdiff_t ahead;
    const std::byte* factors;  // the block layout's factors of the run (null in the row layout)
    std::size_t factorBytes;

    PassBytes(const QuantizedMatrix& w, std::size_t r0, std::size_t g0) {
        if constexpr (L == Layout::Rows) {
            for (std::size_t i = 0; i < R; ++i) {
                scale[i] = w.scales(r0 + i) + 2 * g0;
                bias[i] = w.biases(r0 + i) + 2 * g0;
                code[i] = w.codes(r0 + i) + g0 * w.groupSize() / 2;
            }
            ahead = w.codes(r0 + R) - w.codes(r0);
            factors = nullptr;
            factorBytes = 0;
        } else {
            const std::size_t k = g0 / QuantizedMatrix::kRunGroups, n = w.runGroups(k);
            factors = w.block(r0 / QuantizedMatrix::kBlockRows) + w.runOffset(k);
            factorBytes = QuantizedMatrix::runFactorBytes(n);
            for (std::size_t i = 0; i < R; ++i) {
                scale[i] = factors + 4 * n * i;
                bias[i] = scale[i] + 2 * n;
                code[i] = factors + factorBytes + 64 * i;
            }
            ahead = std::ptrdiff_t(std::min(w.blockBytes(), kFetchAhead));
        }
    }

    // Asks for what lies `ahead` of this run's factors (the block layout's; the row layout's are
    // short streams of their own, fetched once a pass by fetchGroupRows).
    void fetchFactors() const {
        for (std::size_t at = 0; at < factorBytes; at += 64)
            _mm_prefetch(reinterpret_cast<const char*>(factors + ahead + at), _MM_HINT_T0);
    }
};

// Runs pass(first row, out) over rows [r0, r0 + count) of a block layout's w, one whole block
// at a time: into y where the rows are a whole block, through a block's worth of scratch where
// they cut one.
template <class Pass>
void eachBlock(std::size_t r0, std::size_t count, float* y, const Pass& pass) {
    constexpr std::size_t B = QuantizedMatrix::kBlockRows;
    for (std::size_t r = r0; r < r0 + count;) {
        const std::size_t first = r / B * B, take = std::min(r0 + count, first + B) - r;
        if (r == first && take == B) {
            pass(first, y + (r - r0));
        } else {
            float four[B];
            pass(first, four);
            std::copy_n(four + (r - first), take, y + (r - r0));
        }
        r += take;
    }
}

// ---- AVX2 (and AVX-VNNI) --------------------------------------------------------------------
//
// 32 packed bytes hold 64 columns: masking gives the low nibbles (the even columns), a shift the
// high ones (the odd columns), as unsigned bytes against the signed codes of x, which the input
// stores in that order (evenCodes, oddCodes). Lanes 0–3 of a chunk's int32 sums cover its first 32 columns (the low 16
// bytes), lanes 4–7 the last 32: with groups of 32 each half has its own factor, with groups of
// 64 or more the whole chunk shares one.

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avxvnni")

constexpr std::size_t kRowsAvx2 = 4;

// Where the input keeps the codes of chunk k's (64 columns') even and odd columns.
constexpr std::size_t evenCodes(std::size_t k) { return 128 * (k / 2) + 32 * (k % 2); }
constexpr std::size_t oddCodes(std::size_t k) { return evenCodes(k) + 64; }

// sum + the int32 sums of one chunk: per lane the products of 4 even and 4 odd columns.
template <bool Vnni>
inline __m256i chunkSum(__m256i sum, __m256i word, __m256i xe, __m256i xo) {
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i even = _mm256_and_si256(word, low);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(word, 4), low);
    if constexpr (Vnni) {
        return _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(sum, even, xe), odd, xo);
    } else {
        // 2 · 15 · 127 per pair and twice that per sum: far inside int16
        const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(even, xe), _mm256_maddubs_epi16(odd, xo));
        return _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
    }
}

// Asks for the scales and biases of rows [r, r + n), where the matrix has them: short streams,
// which the hardware's prefetchers leave to miss.
inline void fetchGroupRows(const QuantizedMatrix& w, std::size_t r, std::size_t n) {
    if (r + n > w.rows()) return;
    const auto* scales = reinterpret_cast<const char*>(w.scales(r));
    const auto* biases = reinterpret_cast<const char*>(w.biases(r));
    for (std::ptrdiff_t at = 0, end = w.scales(r + n) - w.scales(r); at < end; at += 64) {
        _mm_prefetch(scales + at, _MM_HINT_T0);
        _mm_prefetch(biases + at, _MM_HINT_T0);
    }
}

// A pass over R rows, 8 groups at a time: the rows' factors scale · step of the 8 (into f) and
// their bias terms bias · Σx, then the chunks of the 8 groups. Each row's codes of the next pass
// are fetched one 64-byte line per two chunks, and the next pass's scales and biases (short
// streams the hardware's prefetchers leave waiting) at the start. Groups of 64 columns: one chunk
// a group, its int32 sums converted and scaled at once; larger groups sum their chunks exactly in
// int32 first (one conversion and multiply-add a group); groups of 32: each chunk's two halves
// scaled by their own factors. The pass keeps its sums between steps of 8 groups, so that several
// passes over rows far apart can take their steps in turn (see blocksApartAvx2).
template <std::size_t R, bool Vnni, Layout L>
struct PassAvx2 {
    const QuantizedMatrix& w;
    const std::size_t r0;
    const std::size_t groups, chunks, groupSize;
    const std::int8_t* xCodes;
    const float* steps;
    const float* sums;
    const DType type;
    // The bytes of the run of groups being summed (moved on every kRunGroups groups), and the
    // first group and chunk of that run.
    PassBytes<R, L> at;
    std::size_t runGroup = 0, runChunk = 0;
    __m256 acc[R], bias[R];
    alignas(32) float f[R][8];
    __m256 fr[R];

    PassAvx2(const QuantizedMatrix& m, std::size_t first, const QuantizedInput& x, std::size_t v)
        : w(m), r0(first), groups(m.groups()), chunks(m.cols() / 64), groupSize(m.groupSize()), xCodes(x.codes(v)),
          steps(x.steps(v)), sums(x.sums(v)), type(m.scaleType()), at(m, first, 0) {
        // The next rows' scales and biases (row layout): short streams the hardware's prefetchers
        // leave waiting.
        if constexpr (L == Layout::Rows) fetchGroupRows(w, r0 + R, R);
        for (std::size_t i = 0; i < R; ++i) acc[i] = bias[i] = _mm256_setzero_ps();
    }

    // f and the bias terms of groups [g0, g0 + 8) (steps and sums are zero past the last group;
    // a short last block's scales and biases are read into zeros)
    void factorsAt(std::size_t g0) {
        if (g0 % QuantizedMatrix::kRunGroups == 0) {
            at = PassBytes<R, L>(w, r0, g0);
            runGroup = g0;
            runChunk = g0 * groupSize / 64;
            at.fetchFactors();
        }
        const std::size_t offset = 2 * (g0 - runGroup);
        const __m256 step = _mm256_loadu_ps(steps + g0), sum = _mm256_loadu_ps(sums + g0);
        const std::size_t n = std::min<std::size_t>(8, groups - g0);
        for (std::size_t i = 0; i < R; ++i) {
            __m256 s, b;
            if (n == 8) {
                s = simd::load8(at.scale[i] + offset, type);
                b = simd::load8(at.bias[i] + offset, type);
            } else {
                alignas(32) std::byte ss[32] = {}, bb[32] = {};  // (load8 reads 32 bytes of F32)
                std::memcpy(ss, at.scale[i] + offset, 2 * n);
                std::memcpy(bb, at.bias[i] + offset, 2 * n);
                s = simd::load8(ss, type);
                b = simd::load8(bb, type);
            }
            fr[i] = _mm256_mul_ps(s, step);
            _mm256_store_ps(f[i], fr[i]);
            bias[i] = _mm256_fmadd_ps(b, sum, bias[i]);
        }
    }
    __m256i xLoad(std::size_t offset) const {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xCodes + offset));
    }
    // chunk k's 32 bytes of row i: half k % 2 of its pair in the run
    const std::byte* chunkAt(std::size_t i, std::size_t k) const {
        const std::size_t within = k - runChunk;
        if constexpr (L == Layout::Rows) return at.code[i] + 32 * within;
        return at.code[i] + (within / 2) * at.pairStride + 32 * (within % 2);
    }
    __m256i wordAt(std::size_t i, std::size_t k) const {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunkAt(i, k)));
    }
    // The next pass's codes, fetched while these are summed: the hardware's prefetchers stop at
    // every page boundary of the mapped file.
    void fetch(std::size_t i, std::size_t k) const {
        _mm_prefetch(reinterpret_cast<const char*>(chunkAt(i, k) + at.ahead), _MM_HINT_T0);
    }

    // Groups [g0, g0 + 8), g0 a multiple of 8.
    void step(std::size_t g0) {
        factorsAt(g0);
        if (groupSize == 64) {
            // chunk k of every row, scaled by f[i][j]
            auto scaled = [&](std::size_t k, std::size_t j, bool fetchLine) {
                const __m256i xe = xLoad(evenCodes(k)), xo = xLoad(oddCodes(k));
                const __m256i lane = _mm256_set1_epi32(int(j));
                for (std::size_t i = 0; i < R; ++i) {
                    if (fetchLine) fetch(i, k);
                    const __m256i sum = chunkSum<Vnni>(_mm256_setzero_si256(), wordAt(i, k), xe, xo);
                    // (AVX-VNNI: from the register, 39–40 GB/s on one Zen 5 core with data in the cache
                    // against 34–37 broadcast from f; the longer vpmaddubsw body is bound by its
                    // arithmetic instead, 30–32 against 28 with the permutes)
                    const __m256 factor = Vnni ? _mm256_permutevar8x32_ps(fr[i], lane) : _mm256_broadcast_ss(&f[i][j]);
                    acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), factor, acc[i]);
                }
            };
            const std::size_t end = std::min(groups, g0 + 8);
            std::size_t k = g0;
            for (; k + 2 <= end; k += 2) {
                scaled(k, k - g0, true);
                scaled(k + 1, k + 1 - g0, false);
            }
            if (k < end) scaled(k, k - g0, true);
        } else if (groupSize == 32) {
            const __m256i halves = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
            // chunk k of every row (its words from `word`), the halves scaled by f[i][2j] and f[i][2j + 1]
            auto halfScaled = [&](std::size_t k, std::size_t j, bool fetchLine, auto word) {
                const __m256i xe = xLoad(evenCodes(k)), xo = xLoad(oddCodes(k));
                for (std::size_t i = 0; i < R; ++i) {
                    if (fetchLine) fetch(i, k);
                    const __m256i sum = chunkSum<Vnni>(_mm256_setzero_si256(), word(i, k), xe, xo);
                    const __m128 two = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(&f[i][2 * j])));
                    acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum),
                                             _mm256_permutevar8x32_ps(_mm256_castps128_ps256(two), halves), acc[i]);
                }
            };
            auto wholeWord = [&](std::size_t i, std::size_t k) { return wordAt(i, k); };
            auto halfWord = [&](std::size_t i, std::size_t k) {  // a last half chunk: 16 bytes, the rest of x is zeros
                return _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunkAt(i, k))));
            };
            const std::size_t k0 = g0 / 2, end = std::min(chunks, k0 + 4);
            std::size_t k = k0;
            for (; k + 2 <= end; k += 2) {
                halfScaled(k, k - k0, true, wholeWord);
                halfScaled(k + 1, k + 1 - k0, false, wholeWord);
            }
            if (k < end) halfScaled(k, k - k0, true, wholeWord);
            if (2 * chunks < groups && g0 + 8 >= groups) halfScaled(chunks, chunks - k0, chunks % 2 == 0, halfWord);
        } else {
            const std::size_t perGroup = groupSize / 64;
            for (std::size_t g = g0; g < std::min(groups, g0 + 8); ++g) {
                __m256i sum[R];
                for (std::size_t i = 0; i < R; ++i) sum[i] = _mm256_setzero_si256();
                for (std::size_t k = g * perGroup; k < (g + 1) * perGroup; ++k) {
                    const __m256i xe = xLoad(evenCodes(k)), xo = xLoad(oddCodes(k));
                    for (std::size_t i = 0; i < R; ++i) {
                        if (k % 2 == 0) fetch(i, k);
                        sum[i] = chunkSum<Vnni>(sum[i], wordAt(i, k), xe, xo);
                    }
                }
                for (std::size_t i = 0; i < R; ++i)
                    acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[i]), _mm256_broadcast_ss(&f[i][g - g0]), acc[i]);
            }
        }
    }

    void finish(float* y) const {
        for (std::size_t i = 0; i < R; ++i) y[i] = simd::horizontalSum(_mm256_add_ps(acc[i], bias[i]));
    }
};

template <std::size_t R, bool Vnni, Layout L>
void rowsAvx2(const QuantizedMatrix& w, std::size_t r0, const QuantizedInput& x, std::size_t v, float* y) {
    PassAvx2<R, Vnni, L> pass(w, r0, x, v);
    for (std::size_t g0 = 0; g0 < pass.groups; g0 += 8) pass.step(g0);
    pass.finish(y);
}

// Blocks far apart, their steps of 8 groups taken in turn: a core keeps more of memory on its
// way for several streams than for one, where they are read in turns of about 1 KB at most (the
// blocks one after the other, 5.6 KB and more apiece, read as one stream). Two: four passes in
// turn took a decoding step 10–17 % longer than two on 2 and 4 Zen 2 threads (the passes' sums
// and factors no longer stay in registers).
constexpr std::size_t kStreams = 2;

template <bool Vnni, std::size_t... I>
void blocksApartAvx2(const QuantizedMatrix& w, const std::size_t* first, const QuantizedInput& x, std::size_t v,
                     float* const* y, std::index_sequence<I...>) {
    PassAvx2<kRows, Vnni, Layout::Blocks> passes[] = {PassAvx2<kRows, Vnni, Layout::Blocks>(w, first[I], x, v)...};
    for (std::size_t g0 = 0; g0 < w.groups(); g0 += 8)
        for (auto& pass : passes) pass.step(g0);
    for (std::size_t s = 0; s < sizeof...(I); ++s) passes[s].finish(y[s]);
}

template <bool Vnni>
void dotRowsAvx2(const QuantizedMatrix& w, std::size_t r0, std::size_t count, const QuantizedInput& x, std::size_t v,
                 float* y) {
    if (w.layout() == Layout::Blocks) {
        // The whole blocks of the range as kStreams parts side by side, block i of each beside
        // block i of the others; the cut blocks at its ends, and the blocks left over, alone.
        constexpr std::size_t B = kRows;
        const std::size_t first = (r0 + B - 1) / B * B, last = std::max(first, (r0 + count) / B * B);
        const std::size_t part = (last - first) / B / kStreams;
        const auto alone = [&](std::size_t from, std::size_t rows) {
            eachBlock(from, rows, y + (from - r0),
                      [&](std::size_t block, float* out) { rowsAvx2<kRows, Vnni, Layout::Blocks>(w, block, x, v, out); });
        };
        if (part == 0) return alone(r0, count);
        alone(r0, first - r0);
        for (std::size_t i = 0; i < part; ++i) {
            std::size_t blocks[kStreams];
            float* out[kStreams];
            for (std::size_t s = 0; s < kStreams; ++s) {
                blocks[s] = first + (s * part + i) * B;
                out[s] = y + (blocks[s] - r0);
            }
            blocksApartAvx2<Vnni>(w, blocks, x, v, out, std::make_index_sequence<kStreams>{});
        }
        alone(first + kStreams * part * B, r0 + count - (first + kStreams * part * B));
        return;
    }
    std::size_t i = 0;
    for (; i + kRowsAvx2 <= count; i += kRowsAvx2) rowsAvx2<kRowsAvx2, Vnni, Layout::Rows>(w, r0 + i, x, v, y + i);
    for (; i < count; ++i) rowsAvx2<1, Vnni, Layout::Rows>(w, r0 + i, x, v, y + i);
}

#pragma GCC pop_options

// ---- AVX-512 with VNNI: 128 columns (two chunks) per 64-byte load ----------------------------
//
// A row's 64 bytes at 64·p hold columns [128·p, 128·p + 128): their low nibbles pair with the
// input's 64 even codes of those columns, the high ones with its 64 odd codes (one load each).
// Int32 lanes 0–7 then sum chunk 2p, lanes 8–15 chunk 2p + 1; groups are a multiple of 64
// columns, so each half has one factor. The factors scale · step of 16 groups at a time sit in
// one register per row, and each pair of chunks picks its two from there (vpermps, with indices
// from a table per group size); a trailing chunk (cols % 128 == 64) is a pair whose second half
// reads zeros.

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")
// g++ 12 reports the intrinsics' own undefined upper halves (_mm512_undefined_*) as uninitialised
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The first n ≤ 16 of sixteen F16 or BF16 values (the others 0) widened to fp32. Whole runs of 16
// and of 8 take plain loads: the masked load (vmovdqu16 with a mask) of every row's factors, and
// of its codes in `pair`, cost a decoding step's products 5–7 % of their rate at 2560 columns and
// 17 % at 9728 on 8 Zen 5 cores (a sum over rows read with masked loads and no software fetches
// ran at a third of its rate with plain loads: the hardware's prefetchers did not follow them).
inline __m512 load16(const std::byte* p, DType type, std::size_t n) {
    const __m256i raw = n == 16  ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                        : n == 8 ? _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
                                 : _mm256_maskz_loadu_epi16(static_cast<__mmask16>((1u << n) - 1), p);
    if (type == DType::F16) return _mm512_cvtph_ps(raw);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

// For groups of 64 · perGroup columns: per pair j of chunks within 16 groups, the group (of the
// 16) of each half, 16 int32 per pair.
const std::int32_t* pairIndices(std::size_t perGroup) {
    thread_local std::size_t made = 0;
    thread_local std::vector<std::int32_t> table;
    if (made != perGroup) {
        table.resize(8 * perGroup * 16);
        for (std::size_t j = 0; j < 8 * perGroup; ++j)
            for (std::size_t lane = 0; lane < 16; ++lane)
                table[16 * j + lane] = std::int32_t((2 * j + lane / 8) / perGroup);
        made = perGroup;
    }
    return table.data();
}

template <std::size_t R, Layout L>
void rowsAvx512(const QuantizedMatrix& w, std::size_t r0, const QuantizedInput& x, std::size_t v, float* y,
                const std::int32_t* indices) {
    const std::size_t groups = w.groups(), perGroup = w.groupSize() / 64, chunks = w.cols() / 64;
    const std::int8_t* xCodes = x.codes(v);
    const float* steps = x.steps(v);
    const float* sums = x.sums(v);
    const DType type = w.scaleType();
    // The next rows' scales and biases, which every 16 groups' sums wait for: left to the
    // hardware, their misses stalled the pass (one thread streamed 15 GB/s with these fetches
    // left out, 25 with them). The block layout's come with each run (fetchFactors).
    if constexpr (L == Layout::Rows) fetchGroupRows(w, r0 + R, R);
    const __m512i low = _mm512_set1_epi8(0x0f);
    __m512 acc[R], bias[R];
    for (std::size_t i = 0; i < R; ++i) acc[i] = bias[i] = _mm512_setzero_ps();
    // pair q of the run at `at`; the next pass's codes are fetched while these are summed (the
    // hardware's prefetchers stop at every page boundary of a mapped file). A trailing chunk
    // reads its 32 bytes, the others are zeros.
    auto pair = [&](const PassBytes<R, L>& at, std::size_t q, std::size_t p, __m512i index, const __m512* factor,
                    auto whole) {
        const __m512i xe = _mm512_loadu_si512(xCodes + 128 * p);
        const __m512i xo = _mm512_loadu_si512(xCodes + 128 * p + 64);
        for (std::size_t i = 0; i < R; ++i) {
            const std::byte* word64 = at.code[i] + q * at.pairStride;
            _mm_prefetch(reinterpret_cast<const char*>(word64 + at.ahead), _MM_HINT_T0);
            const __m512i word = whole ? _mm512_loadu_si512(word64)
                                       : _mm512_zextsi256_si512(_mm256_loadu_si256(
                                             reinterpret_cast<const __m256i*>(word64)));
            const __m512i even = _mm512_and_si512(word, low);
            const __m512i odd = _mm512_and_si512(_mm512_srli_epi16(word, 4), low);
            const __m512i sum = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), even, xe), odd, xo);
            acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), _mm512_permutexvar_ps(index, factor[i]), acc[i]);
        }
    };
    for (std::size_t g0 = 0; g0 < groups; g0 += 16) {
        const PassBytes<R, L> at(w, r0, g0);
        at.fetchFactors();
        const std::size_t n = std::min<std::size_t>(16, groups - g0);
        const __m512 step = _mm512_loadu_ps(steps + g0);  // zero past the last group
        const __m512 sum = _mm512_loadu_ps(sums + g0);
        __m512 factor[R];
        for (std::size_t i = 0; i < R; ++i) {
            factor[i] = _mm512_mul_ps(load16(at.scale[i], type, n), step);
            bias[i] = _mm512_fmadd_ps(load16(at.bias[i], type, n), sum, bias[i]);
        }
        const std::size_t first = g0 * perGroup / 2, end = std::min(chunks, (g0 + n) * perGroup);
        const std::int32_t* index = indices;
        std::size_t p = first;
        for (; 2 * p + 2 <= end; ++p, index += 16)
            pair(at, p - first, p, _mm512_loadu_si512(index), factor, std::true_type{});
        if (2 * p < end) pair(at, p - first, p, _mm512_loadu_si512(index), factor, std::false_type{});  // the trailing chunk
    }
    for (std::size_t i = 0; i < R; ++i) y[i] = _mm512_reduce_add_ps(acc[i]) + _mm512_reduce_add_ps(bias[i]);
}

void dotRowsAvx512(const QuantizedMatrix& w, std::size_t r0, std::size_t count, const QuantizedInput& x,
                   std::size_t v, float* y) {
    const std::int32_t* indices = pairIndices(w.groupSize() / 64);
    if (w.layout() == Layout::Blocks) {
        eachBlock(r0, count, y, [&](std::size_t first, float* out) { rowsAvx512<kRows, Layout::Blocks>(w, first, x, v, out, indices); });
        return;
    }
    std::size_t i = 0;
    for (; i + kRows <= count; i += kRows) rowsAvx512<kRows, Layout::Rows>(w, r0 + i, x, v, y + i, indices);
    for (; i < count; ++i) rowsAvx512<1, Layout::Rows>(w, r0 + i, x, v, y + i, indices);
}

// ---- AVX-512 with VNNI, many vectors: 32 rows × up to 8 vectors per pass -----------------------
//
// A Panel holds 32 rows unpacked to one byte per code, four consecutive input positions of the
// 32 rows in each 128 bytes (quad q: the codes at the input's positions 4q … 4q + 3), so one
// vpdpbusd multiplies 16 of them by four codes of one vector broadcast to every lane: the lanes
// are the rows, and a group's 16 · perGroup quads sum exactly in int32 before the factors apply,
// once per group, vector and 16 rows. Positions of chunk k (64 columns): the even columns at
// evenCodes(k) … + 31, the odd ones 64 further (QuantizedInput's order).

constexpr std::size_t kPanelVectors = 8;
constexpr std::size_t kHalves = kPanelRows / 16;  // registers of 16 rows

template <std::size_t V>
void panelVectors(const Panel& panel, const QuantizedInput& x, std::size_t v0, float* y, std::size_t ldy) {
    const std::size_t perGroup = panel.groupSize / 64, groups = panel.cols / panel.groupSize;
    const std::byte* quads = panel.quads.data();
    const std::int8_t* codes[V];
    const float* steps[V];
    const float* sums[V];
    for (std::size_t v = 0; v < V; ++v) {
        codes[v] = x.codes(v0 + v);
        steps[v] = x.steps(v0 + v);
        sums[v] = x.sums(v0 + v);
    }
    alignas(64) float acc[V][kPanelRows] = {};
    for (std::size_t g = 0; g < groups; ++g) {
        __m512i sum[kHalves][V];
        for (auto& half : sum)
            for (auto& s : half) s = _mm512_setzero_si512();
        for (std::size_t k = g * perGroup; k < (g + 1) * perGroup; ++k) {
            for (std::size_t run = evenCodes(k); run <= oddCodes(k); run += 64) {
                for (std::size_t q = run / 4; q < run / 4 + 8; ++q) {
                    __m512i w[kHalves];
                    for (std::size_t h = 0; h < kHalves; ++h) w[h] = _mm512_load_si512(quads + 4 * kPanelRows * q + 64 * h);
                    for (std::size_t v = 0; v < V; ++v) {
                        const __m512i b = _mm512_set1_epi32(
                            loadUnaligned<std::int32_t>(reinterpret_cast<const std::byte*>(codes[v] + 4 * q)));
                        for (std::size_t h = 0; h < kHalves; ++h) sum[h][v] = _mm512_dpbusd_epi32(sum[h][v], w[h], b);
                    }
                }
            }
        }
        for (std::size_t h = 0; h < kHalves; ++h) {
            const __m512 scale = _mm512_load_ps(panel.scales.data() + kPanelRows * g + 16 * h);
            const __m512 bias = _mm512_load_ps(panel.biases.data() + kPanelRows * g + 16 * h);
            for (std::size_t v = 0; v < V; ++v) {
                __m512 a = _mm512_load_ps(acc[v] + 16 * h);
                a = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum[h][v]), _mm512_mul_ps(scale, _mm512_set1_ps(steps[v][g])), a);
                _mm512_store_ps(acc[v] + 16 * h, _mm512_fmadd_ps(bias, _mm512_set1_ps(sums[v][g]), a));
            }
        }
    }
    for (std::size_t v = 0; v < V; ++v) std::memcpy(y + v * ldy, acc[v], panel.rows * sizeof(float));
}

// The panel's quads of rows [r0, r0 + rows) of w, rows + 16·h in register half h: each row's
// words t0 … t0 + 15 loaded whole, 16 rows of them transposed in registers so that a register
// holds one word of every row — its low nibbles quad 32·(t0 / 16) + (t − t0), its high ones the
// quad 16 further. Rows past `rows` and words past the row's end read as zeros.
void packQuadsAvx512(const QuantizedMatrix& w, std::size_t r0, std::size_t rows, std::byte* quads) {
    const std::size_t words = w.cols() / 8;
    const __m512i low = _mm512_set1_epi8(0x0f);
    for (std::size_t h = 0; h < kHalves; ++h) {
        for (std::size_t t0 = 0; t0 < words; t0 += 16) {
            const auto present = static_cast<__mmask16>(words - t0 >= 16 ? 0xffffu : (1u << (words - t0)) - 1);
            __m512i r[16], u[16];
            for (std::size_t l = 0; l < 16; ++l) {
                const std::size_t row = 16 * h + l;
                r[l] = row < rows ? _mm512_maskz_loadu_epi32(present, w.codes(r0 + row) + 4 * t0) : _mm512_setzero_si512();
            }
            // 4 × 4 blocks within each 128-bit lane, then the lanes
            for (std::size_t b = 0; b < 4; ++b) {
                const __m512i t0v = _mm512_unpacklo_epi32(r[4 * b], r[4 * b + 1]);
                const __m512i t1v = _mm512_unpackhi_epi32(r[4 * b], r[4 * b + 1]);
                const __m512i t2v = _mm512_unpacklo_epi32(r[4 * b + 2], r[4 * b + 3]);
                const __m512i t3v = _mm512_unpackhi_epi32(r[4 * b + 2], r[4 * b + 3]);
                u[4 * b] = _mm512_unpacklo_epi64(t0v, t2v);
                u[4 * b + 1] = _mm512_unpackhi_epi64(t0v, t2v);
                u[4 * b + 2] = _mm512_unpacklo_epi64(t1v, t3v);
                u[4 * b + 3] = _mm512_unpackhi_epi64(t1v, t3v);
            }
            const std::size_t q0 = 32 * (t0 / 16);
            auto store = [&](std::size_t j, __m512i column) {
                _mm512_store_si512(quads + 4 * kPanelRows * (q0 + j) + 64 * h, _mm512_and_si512(column, low));
                _mm512_store_si512(quads + 4 * kPanelRows * (q0 + j + 16) + 64 * h,
                                   _mm512_and_si512(_mm512_srli_epi32(column, 4), low));
            };
            for (std::size_t e = 0; e < 4; ++e) {
                const __m512i v = _mm512_shuffle_i32x4(u[e], u[4 + e], 0x88), x = _mm512_shuffle_i32x4(u[e], u[4 + e], 0xdd);
                const __m512i v2 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0x88);
                const __m512i x2 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0xdd);
                store(e, _mm512_shuffle_i32x4(v, v2, 0x88));
                store(8 + e, _mm512_shuffle_i32x4(v, v2, 0xdd));
                store(4 + e, _mm512_shuffle_i32x4(x, x2, 0x88));
                store(12 + e, _mm512_shuffle_i32x4(x, x2, 0xdd));
            }
        }
    }
}

void panelProductAvx512(const Panel& panel, const QuantizedInput& x, std::size_t v0, std::size_t v1, float* y,
                        std::size_t ldy) {
    std::size_t v = v0;
    for (; v + kPanelVectors <= v1; v += kPanelVectors)
        panelVectors<kPanelVectors>(panel, x, v, y + v * ldy, ldy);
    switch (v1 - v) {
        case 0: break;
        case 1: panelVectors<1>(panel, x, v, y + v * ldy, ldy); break;
        case 2: panelVectors<2>(panel, x, v, y + v * ldy, ldy); break;
        case 3: panelVectors<3>(panel, x, v, y + v * ldy, ldy); break;
        case 4: panelVectors<4>(panel, x, v, y + v * ldy, ldy); break;
        case 5: panelVectors<5>(panel, x, v, y + v * ldy, ldy); break;
        case 6: panelVectors<6>(panel, x, v, y + v * ldy, ldy); break;
        default: panelVectors<7>(panel, x, v, y + v * ldy, ldy); break;
    }
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

enum class Body { Reference, Avx2, AvxVnni, Avx512Vnni };

Body chooseBody(std::size_t groupSize) {
    if (groupSize % 32 != 0) return Body::Reference;
    const KernelPath path = kernelPath();
    const CpuFeatures& cpu = cpuFeatures();
    if (path >= KernelPath::Avx512 && cpu.avx512Vnni && groupSize % 64 == 0) return Body::Avx512Vnni;
    if (path >= KernelPath::Avx2) return avxVnniUsed() ? Body::AvxVnni : Body::Avx2;
    return Body::Reference;
}

}  // namespace

float dotRowReference(const QuantizedMatrix& w, std::size_t r, const float* x) {
    if (w.layout() == Layout::Blocks) {
        thread_local std::vector<std::byte> scratch;
        return dotRowReference(w.rowsOf(r, 1, scratch), 0, x);
    }
    // Σ (scale · q + bias) · x element by element, as the dequantised matrix gives it: an infinite
    // x stays infinite (scale · Σ q·x + bias · Σ x would make it NaN where q is 0).
    const std::byte* codes = w.codes(r);
    const std::size_t g = w.groupSize();
    float total = 0.0f;
    for (std::size_t group = 0; group < w.groups(); ++group) {
        const float scale = w.scale(r, group), bias = w.bias(r, group);
        for (std::size_t c = group * g; c < (group + 1) * g; c += 8) {
            const auto word = loadUnaligned<std::uint32_t>(codes + c / 2);
            for (std::size_t k = 0; k < 8; ++k) total += (scale * float((word >> (4 * k)) & 0xfu) + bias) * x[c + k];
        }
    }
    return total;
}

void dotRows(const QuantizedMatrix& w, std::size_t r0, std::size_t count, const QuantizedInput& x, std::size_t v,
             float* y) {
    const Body body = x.integer() && x.finite(v) ? chooseBody(w.groupSize()) : Body::Reference;
    switch (body) {
        case Body::Avx512Vnni: dotRowsAvx512(w, r0, count, x, v, y); return;
        case Body::AvxVnni: dotRowsAvx2<true>(w, r0, count, x, v, y); return;
        case Body::Avx2: dotRowsAvx2<false>(w, r0, count, x, v, y); return;
        case Body::Reference: break;
    }
    for (std::size_t i = 0; i < count; ++i) y[i] = dotRowReference(w, r0 + i, x.source(v));
}

bool blockedMatmul(std::size_t groupSize) { return chooseBody(groupSize) == Body::Avx512Vnni; }

void Panel::pack(const QuantizedMatrix& w, std::size_t firstRow) {
    r0 = firstRow;
    rows = std::min(kPanelRows, w.rows() - firstRow);
    cols = w.cols();
    groupSize = w.groupSize();
    const std::size_t groups = cols / groupSize;
    // (lanes of rows past the matrix's last, and quads of a trailing chunk's padding, are never
    // read into a stored result: left as they are)
    quads.resize((cols + 127) / 128 * 128 / 4 * 4 * kPanelRows);
    scales.resize(groups * kPanelRows);
    biases.resize(groups * kPanelRows);
    // the word at 4t holds columns 8t … 8t + 7: its low nibbles are four even columns, its high
    // ones four odd columns, at positions 128·(t / 16) + 4·(t % 16) and 64 further
    packQuadsAvx512(w, r0, rows, quads.data());
    thread_local std::vector<float> row;
    row.resize(2 * groups);
    for (std::size_t l = 0; l < rows; ++l) {
        toFloat(w.scales(r0 + l), w.scaleType(), row.data(), groups);
        toFloat(w.biases(r0 + l), w.scaleType(), row.data() + groups, groups);
        for (std::size_t g = 0; g < groups; ++g) {
            scales[g * kPanelRows + l] = row[g];
            biases[g * kPanelRows + l] = row[groups + g];
        }
    }
}

void panelProduct(const Panel& panel, const QuantizedInput& x, std::size_t v0, std::size_t v1, float* y,
                  std::size_t ldy) {
    panelProductAvx512(panel, x, v0, v1, y, ldy);
}

std::string_view bodyName(std::size_t groupSize) {
    switch (chooseBody(groupSize)) {
        case Body::Avx512Vnni: return "int8 x int4, AVX-512 VNNI (vpdpbusd, 512-bit)";
        case Body::AvxVnni: return "int8 x int4, AVX-VNNI (vpdpbusd, 256-bit)";
        case Body::Avx2: return "int8 x int4, AVX2 (vpmaddubsw + vpmaddwd)";
        case Body::Reference: break;
    }
    return "fp32 scalar reference";
}

}  // namespace lark::engines::int4
