#include "engines/compute/Int4PanelAvx2.hpp"

#include "engines/compute/KernelPath.hpp"
#include "engines/compute/Simd.hpp"
#include "engines/compute/TensorView.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lark::engines::int4 {
namespace {

constexpr std::size_t kQuadBytes = 4 * kPanelRows;  // a quad: 4 codes of each of the panel's rows
// A pass: 2 registers of 8 rows × 4 vectors, 8 int32 sums beside the rows' 2 registers of a quad
// and one broadcast (without AVX-VNNI two quads' registers, the products and 8 int16 sums). One Zen 5 core,
// 512 × 2560 → 9728: with AVX-VNNI 136–151 GMAC/s, as much as 16 × 5 and more than 16 × 6 (98),
// 32 × 2 and 32 × 3 (107–120) or 8 rows × 6–12 (99–121); without, 98–107 against 68–97 for 16 × 3,
// 16 × 5 and 32 × 2. One Zen 2 core without AVX-VNNI: 60–67 against 55–65 for 16 × 2, 16 × 3,
// 16 × 5, 32 × 2 and 8 × 6.
constexpr std::size_t kRowRegisters = 2;
constexpr std::size_t kPassVectors = 4;

// The first quad of half-chunk j (input columns 32j … 32j + 31): its even columns lie in quads
// firstQuad(j) … + 3, its odd ones 16 quads further (QuantizedInput's order).
constexpr std::size_t firstQuad(std::size_t j) { return 32 * (j / 4) + 4 * (j % 4); }

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avxvnni")

// r[j] := element j of every row, for 8 rows of 8 dwords (r[l] is row l).
inline void transpose8(__m256i r[8]) {
    __m256i t[8];
    for (std::size_t b = 0; b < 8; b += 4) {
        t[b] = _mm256_unpacklo_epi32(r[b], r[b + 1]);
        t[b + 1] = _mm256_unpackhi_epi32(r[b], r[b + 1]);
        t[b + 2] = _mm256_unpacklo_epi32(r[b + 2], r[b + 3]);
        t[b + 3] = _mm256_unpackhi_epi32(r[b + 2], r[b + 3]);
    }
    __m256i u[8];
    for (std::size_t b = 0; b < 8; b += 4) {
        u[b] = _mm256_unpacklo_epi64(t[b], t[b + 2]);      // elements 0 and 4 of rows b … b + 3
        u[b + 1] = _mm256_unpackhi_epi64(t[b], t[b + 2]);  // 1 and 5
        u[b + 2] = _mm256_unpacklo_epi64(t[b + 1], t[b + 3]);
        u[b + 3] = _mm256_unpackhi_epi64(t[b + 1], t[b + 3]);
    }
    for (std::size_t e = 0; e < 4; ++e) {
        r[e] = _mm256_permute2x128_si256(u[e], u[4 + e], 0x20);
        r[e + 4] = _mm256_permute2x128_si256(u[e], u[4 + e], 0x31);
    }
}

// The first n of 8 dwords (the others zero, not read).
inline __m256i loadDwords(const std::byte* p, std::size_t n) {
    if (n == 0) return _mm256_setzero_si256();
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
}

// The panel's quads: word t of a row (columns 8t … 8t + 7) gives its low nibbles (four even
// columns) to quad 32·(t / 16) + t % 16 and its high ones (four odd columns) to the quad 16
// further, at the row's 4 bytes there. Words past the row's end, and rows past `rows`, are zeros.
void packQuads(const QuantizedMatrix& w, std::size_t r0, std::size_t rows, std::byte* quads) {
    const std::size_t words = w.cols() / 8, paddedWords = (words + 15) / 16 * 16;
    const __m256i low = _mm256_set1_epi8(0x0f);
    for (std::size_t block = 0; block < kPanelRows; block += 8) {
        for (std::size_t t0 = 0; t0 < paddedWords; t0 += 8) {
            const std::size_t n = t0 < words ? std::min<std::size_t>(8, words - t0) : 0;
            __m256i r[8];
            for (std::size_t l = 0; l < 8; ++l)
                r[l] = block + l < rows ? loadDwords(w.codes(r0 + block + l) + 4 * t0, n) : _mm256_setzero_si256();
            transpose8(r);
            for (std::size_t j = 0; j < 8; ++j) {
                const std::size_t t = t0 + j, q = 32 * (t / 16) + t % 16;
                _mm256_store_si256(reinterpret_cast<__m256i*>(quads + kQuadBytes * q + 4 * block),
                                   _mm256_and_si256(r[j], low));
                _mm256_store_si256(reinterpret_cast<__m256i*>(quads + kQuadBytes * (q + 16) + 4 * block),
                                   _mm256_and_si256(_mm256_srli_epi32(r[j], 4), low));
            }
        }
    }
}

// Scales (or biases) of groups [g0, g0 + n) of a row, n <= 8, as fp32 (zeros past n).
inline __m256 loadFactors(const std::byte* row, std::size_t g0, std::size_t n, DType type) {
    if (n == 8) return simd::load8(row + 2 * g0, type);
    alignas(16) std::byte part[32] = {};
    std::memcpy(part, row + 2 * g0, 2 * n);
    return simd::load8(part, type);
}

// to[g · 32 + l] = the factor of row r0 + l and group g (`of` gives a row's F16 or BF16 factors),
// 8 rows × 8 groups transposed at a time; rows past `rows` are zeros.
template <class Of>
void packFactors(const QuantizedMatrix& w, std::size_t r0, std::size_t rows, Of of, float* to) {
    const std::size_t groups = w.groups();
    for (std::size_t block = 0; block < kPanelRows; block += 8) {
        for (std::size_t g0 = 0; g0 < groups; g0 += 8) {
            const std::size_t n = std::min<std::size_t>(8, groups - g0);
            __m256i r[8];
            for (std::size_t l = 0; l < 8; ++l)
                r[l] = block + l < rows ? _mm256_castps_si256(loadFactors(of(r0 + block + l), g0, n, w.scaleType()))
                                        : _mm256_setzero_si256();
            transpose8(r);
            for (std::size_t j = 0; j < n; ++j)
                _mm256_store_ps(to + (g0 + j) * kPanelRows + block, _mm256_castsi256_ps(r[j]));
        }
    }
}

// One pass: rows [p, p + 16) of the panel × vectors [v0, v0 + V). Per group the int32 sums
// sum[h][v] (rows p + 8h … + 7, vector v) gather the group's half-chunks, 8 quads each, from
// zero; then acc (fp32) takes them times scale · step, and bias · Σx.
template <bool Vnni, std::size_t R, std::size_t V>
void pass(const Panel& panel, std::size_t p, const QuantizedInput& x, std::size_t v0, float* y, std::size_t ldy) {
    const std::size_t groups = panel.cols / panel.groupSize, halves = panel.groupSize / 32;
    const std::byte* quads = panel.quads.data() + 4 * p;
    const std::int8_t* codes[V];
    for (std::size_t v = 0; v < V; ++v) codes[v] = x.codes(v0 + v);
    auto quadAt = [&](std::size_t q, std::size_t h) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(quads + kQuadBytes * q + 32 * h));
    };
    auto xAt = [&](std::size_t v, std::size_t q) {
        return _mm256_set1_epi32(loadUnaligned<std::int32_t>(codes[v] + 4 * q));
    };
    alignas(32) float acc[V][8 * R] = {};
    for (std::size_t g = 0; g < groups; ++g) {
        __m256i sum[R][V];
        for (auto& row : sum)
            for (__m256i& s : row) s = _mm256_setzero_si256();
        for (std::size_t j = g * halves; j < (g + 1) * halves; ++j) {
            const std::size_t q0 = firstQuad(j);
            if constexpr (Vnni) {
                for (std::size_t i = 0; i < 8; ++i) {
                    const std::size_t q = q0 + i % 4 + 16 * (i / 4);
                    __m256i wq[R];
                    for (std::size_t h = 0; h < R; ++h) wq[h] = quadAt(q, h);
                    for (std::size_t v = 0; v < V; ++v) {
                        const __m256i b = xAt(v, q);
                        for (std::size_t h = 0; h < R; ++h) sum[h][v] = _mm256_dpbusd_avx_epi32(sum[h][v], wq[h], b);
                    }
                }
            } else {
                // A half-chunk's 8 quads summed in int16, then widened once: codes <= 15 and |x| <= 127
                // (QuantizedInput clamps to ±127) bound a vpmaddubsw lane by 2 · 15 · 127 = 3810 and 8
                // quads by 30480. vpmaddubsw and vpmaddwd share one port on Zen 2, so widening once
                // per half-chunk, not once per two quads, saves a quarter of its work: 60–67 against
                // 52–56 GMAC/s on one Zen 2 core (each pair widened alone measured 15 % slower still on
                // Zen 5). Kept as a loop: unrolled, the 8 int16 sums and the quads' registers spill.
                static_assert(8 * 2 * 15 * 127 <= 32767, "a half-chunk's products fit in int16");
                const __m256i ones = _mm256_set1_epi16(1);
                __m256i part[R][V];
                for (auto& row : part)
                    for (__m256i& s : row) s = _mm256_setzero_si256();
#pragma GCC unroll 1
                for (std::size_t i = 0; i < 8; i += 2) {
                    const std::size_t q = q0 + i % 4 + 16 * (i / 4);
                    __m256i wa[R], wb[R];
                    for (std::size_t h = 0; h < R; ++h) {
                        wa[h] = quadAt(q, h);
                        wb[h] = quadAt(q + 1, h);
                    }
                    for (std::size_t v = 0; v < V; ++v) {
                        const __m256i ba = xAt(v, q), bb = xAt(v, q + 1);
                        for (std::size_t h = 0; h < R; ++h) {
                            const __m256i pairs =
                                _mm256_add_epi16(_mm256_maddubs_epi16(wa[h], ba), _mm256_maddubs_epi16(wb[h], bb));
                            part[h][v] = _mm256_add_epi16(part[h][v], pairs);
                        }
                    }
                }
                for (std::size_t h = 0; h < R; ++h)
                    for (std::size_t v = 0; v < V; ++v)
                        sum[h][v] = _mm256_add_epi32(sum[h][v], _mm256_madd_epi16(part[h][v], ones));
            }
        }
        for (std::size_t h = 0; h < R; ++h) {
            const __m256 scale = _mm256_load_ps(panel.scales.data() + kPanelRows * g + p + 8 * h);
            const __m256 bias = _mm256_load_ps(panel.biases.data() + kPanelRows * g + p + 8 * h);
            for (std::size_t v = 0; v < V; ++v) {
                const __m256 factor = _mm256_mul_ps(scale, _mm256_broadcast_ss(x.steps(v0 + v) + g));
                __m256 a = _mm256_load_ps(acc[v] + 8 * h);
                a = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[h][v]), factor, a);
                _mm256_store_ps(acc[v] + 8 * h, _mm256_fmadd_ps(bias, _mm256_broadcast_ss(x.sums(v0 + v) + g), a));
            }
        }
    }
    const std::size_t rows = std::min(8 * R, panel.rows - p);
    for (std::size_t v = 0; v < V; ++v) std::memcpy(y + v * ldy + p, acc[v], rows * sizeof(float));
}

// Vectors [v0, v1) in blocks of V, the last block shorter, each block over all the panel's rows.
template <bool Vnni, std::size_t R, std::size_t V>
void passes(const Panel& panel, const QuantizedInput& x, std::size_t v0, std::size_t v1, float* y, std::size_t ldy) {
    std::size_t v = v0;
    for (; v + V <= v1; v += V)
        for (std::size_t p = 0; p < panel.rows; p += 8 * R) pass<Vnni, R, V>(panel, p, x, v, y + v * ldy, ldy);
    if constexpr (V > 1) {
        if (v < v1) passes<Vnni, R, V - 1>(panel, x, v, v1, y, ldy);
    }
}

#pragma GCC pop_options

}  // namespace

bool panelMatmulAvx2(std::size_t groupSize) {
    return groupSize % 32 == 0 && kernelPath() >= KernelPath::Avx2 && !blockedMatmul(groupSize);
}

void packPanelAvx2(Panel& panel, const QuantizedMatrix& w, std::size_t firstRow) {
    panel.r0 = firstRow;
    panel.rows = std::min(kPanelRows, w.rows() - firstRow);
    panel.cols = w.cols();
    panel.groupSize = w.groupSize();
    panel.quads.resize((panel.cols + 127) / 128 * 128 / 4 * kQuadBytes);
    panel.scales.resize(w.groups() * kPanelRows);
    panel.biases.resize(w.groups() * kPanelRows);
    packQuads(w, panel.r0, panel.rows, panel.quads.data());
    packFactors(w, panel.r0, panel.rows, [&](std::size_t r) { return w.scales(r); }, panel.scales.data());
    packFactors(w, panel.r0, panel.rows, [&](std::size_t r) { return w.biases(r); }, panel.biases.data());
}

void panelProductAvx2(const Panel& panel, const QuantizedInput& x, std::size_t v0, std::size_t v1, float* y,
                      std::size_t ldy) {
    if (avxVnniUsed())
        passes<true, kRowRegisters, kPassVectors>(panel, x, v0, v1, y, ldy);
    else
        passes<false, kRowRegisters, kPassVectors>(panel, x, v0, v1, y, ldy);
}

std::string_view panelRouteAvx2() {
    return avxVnniUsed() ? "int8 x int4, AVX-VNNI (vpdpbusd, 256-bit), 16 rows x 4 vectors per pass"
                         : "int8 x int4, AVX2 (vpmaddubsw + vpmaddwd), 16 rows x 4 vectors per pass";
}

}  // namespace lark::engines::int4
