/*
 * Holds a weight matrix of 4-bit codes with a scale and a bias per group of columns, and
 * multiplies it with prepared input vectors. A matrix is a view on memory it does not own, laid
 * out either by rows or in blocks; packBlocks writes the block form and inBlocks makes the view
 * that reads it. Products check that the shapes fit, then take one of three routes: packed panels
 * through an integer body, dequantised panels through the fp32 GEMM, or row ranges through
 * int4::dotRows. The choice depends on the number of vectors, the group size and the kernel path.
 * Threads share the input read-only and write disjoint parts of y, with scratch buffers and panels
 * kept per thread.
 */
#include "engines/compute/QuantizedMatrix.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/compute/Int4Kernels.hpp"
#include "engines/compute/Int4PanelAvx2.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/RowKernels.hpp"
#include "engines/compute/Simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace lark::engines {
namespace {

// The unit inner stride matters because only the row strides are kept later: within a row, codes
// and factors are addressed as consecutive bytes.
void requireMatrix(const TensorView& v, const char* role) {
    if (v.rank() != 2 || v.stride(1) != 1)
        throw EngineError(std::string("4-bit matrix: ") + role + " " + v.describe() +
                          " is not a matrix with unit inner stride");
}

// A product's work items over few vectors: ranges of at least kRowBlock weight rows, each a
// 1 / (kShare · threads) part of the rows not yet given out (see forEachBlock), × blocks of
// vectors; the gate and up products take their ranges in steps of kGateUpStep rows of each. On 8
// Zen 5 cores a decoding step's products streamed 108 GB/s in blocks of 32 rows claimed one by
// one, 127 in four equal ranges a thread, and 119–122 against 110–115 in the same runs with the
// shrinking ranges instead of the equal ones.
constexpr std::size_t kRowBlock = 32;
// With 8 threads and 4096 rows left, the next range is 4096 / (2 · 8) = 256 rows. A larger share
// makes the ranges shorter and more numerous.
constexpr std::size_t kShare = 2;
// Also the length of the stack buffer that receives the up rows in quantGateUp, so a step can
// never exceed it.
constexpr std::size_t kGateUpStep = 128;
// Up to 64 vectors form a single block, and a work item is then simply a range of rows.
constexpr std::size_t kVectorBlock = 64;
// From this many vectors on, the fp32 path dequantises panels once and runs them through the GEMM.
constexpr std::size_t kFewVectors = 8;

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// Scales and biases of groups [g0, g0 + count) of row r as fp32, count <= 8.
inline void loadGroups(const QuantizedMatrix& w, std::size_t r, std::size_t g0, std::size_t count, float* scales,
                       float* biases) {
    // The vector load takes eight 2-byte values at once, so it is used only when all eight groups
    // exist. A shorter tail goes value by value and fills the unused places with zeros, which
    // avoids reading past the row's factors.
    if (count == 8) {
        _mm256_storeu_ps(scales, simd::load8(w.scales(r) + 2 * g0, w.scaleType()));
        _mm256_storeu_ps(biases, simd::load8(w.biases(r) + 2 * g0, w.scaleType()));
        return;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        scales[i] = i < count ? w.scale(r, g0 + i) : 0.0f;
        biases[i] = i < count ? w.bias(r, g0 + i) : 0.0f;
    }
}

// Needs the row layout, since it walks codes, scales and biases as contiguous rows; dequantizeRow
// sees to that. It writes cols() floats to out. The group size is a multiple of 8, so the eight
// codes of a 32-bit word share one scale and one bias.
void dequantizeRowAvx2(const QuantizedMatrix& w, std::size_t row, float* out) {
    const std::byte* codes = w.codes(row);
    // Column k of a word sits in bits 4k to 4k + 3: each lane shifts its own code down and the
    // mask drops the rest. The word 0x76543210 gives 0, 1, 2 … 7.
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(0xf);
    alignas(32) float scales[8], biases[8];
    // Factors are converted eight groups at a time; 20 groups take rounds of 8, 8 and 4.
    for (std::size_t g0 = 0; g0 < w.groups(); g0 += 8) {
        const std::size_t count = std::min<std::size_t>(8, w.groups() - g0);
        loadGroups(w, row, g0, count, scales, biases);
        for (std::size_t i = 0; i < count; ++i) {
            const __m256 s = _mm256_set1_ps(scales[i]);
            const __m256 b = _mm256_set1_ps(biases[i]);
            const std::size_t c0 = (g0 + i) * w.groupSize();
            for (std::size_t c = c0; c < c0 + w.groupSize(); c += 8) {
                // Two columns share a byte, so column c starts at byte c / 2: columns 8 to 15 are
                // the word at byte 4.
                const __m256i word = _mm256_set1_epi32(int(loadUnaligned<std::uint32_t>(codes + c / 2)));
                const __m256 q = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(word, shifts), mask));
                _mm256_storeu_ps(out + c, _mm256_fmadd_ps(q, s, b));
            }
        }
    }
}

#pragma GCC pop_options

// The same value s · q + b for each column, without vector instructions. It too expects the row
// layout and reads one 32-bit word per eight columns.
void dequantizeRowScalar(const QuantizedMatrix& w, std::size_t row, float* out) {
    const std::byte* codes = w.codes(row);
    for (std::size_t group = 0; group < w.groups(); ++group) {
        const float s = w.scale(row, group);
        const float b = w.bias(row, group);
        for (std::size_t c = group * w.groupSize(); c < (group + 1) * w.groupSize(); c += 8) {
            const auto word = loadUnaligned<std::uint32_t>(codes + c / 2);
            for (std::size_t k = 0; k < 8; ++k) out[c + k] = s * float((word >> (4 * k)) & 0xfu) + b;
        }
    }
}

}  // namespace

// Keeps pointers into the tensors' memory and copies no weights, so that memory must outlive this
// matrix and every view derived from it. The checks run before any stride or size is used.
QuantizedMatrix::QuantizedMatrix(const TensorView& weight, const TensorView& scales, const TensorView& biases,
                                 std::size_t groupSize)
    : weight_(weight.data()), scales_(scales.data()), biases_(biases.data()), groupSize_(groupSize),
      scaleType_(scales.dtype()) {
    requireMatrix(weight, "weight");
    requireMatrix(scales, "scales");
    requireMatrix(biases, "biases");
    if (weight.dtype() != DType::U32) throw EngineError("4-bit matrix: weight " + weight.describe() + " is not U32");
    if (scaleType_ != DType::BF16 && scaleType_ != DType::F16)
        throw EngineError("4-bit matrix: scales " + scales.describe() + " are neither BF16 nor F16");
    if (biases.dtype() != scaleType_)
        throw EngineError("4-bit matrix: biases " + biases.describe() + " differ in type from the scales " +
                          scales.describe());
    if (groupSize_ == 0 || groupSize_ % 8 != 0)
        throw EngineError("4-bit matrix: group size " + std::to_string(groupSize_) + " is not a multiple of 8");
    rows_ = weight.dim(0);
    // A U32 holds eight codes: 512 words a row are 4096 columns, which at a group size of 64 need
    // 64 scales and 64 biases per row.
    cols_ = weight.dim(1) * 8;
    if (cols_ % groupSize_ != 0 || scales.dim(0) != rows_ || scales.dim(1) != cols_ / groupSize_ ||
        biases.dim(0) != rows_ || biases.dim(1) != cols_ / groupSize_)
        throw EngineError("4-bit matrix: weight " + weight.describe() + ", scales " + scales.describe() +
                          " and biases " + biases.describe() + " do not fit group size " + std::to_string(groupSize_));
    // The views count strides in elements; here they become bytes, 4 for a U32 and 2 for either
    // half-width float type.
    weightStride_ = weight.stride(0) * 4;
    scaleStride_ = scales.stride(0) * 2;
    biasStride_ = biases.stride(0) * 2;
}

void QuantizedMatrix::requireBlockable() const {
    if (!blockable())
        throw EngineError("4-bit matrix: groups of " + std::to_string(groupSize_) + " columns have no block form");
}

// Every run of groups but the last is full, so only the last one's size is computed from its own
// group count. With R = kRunGroups, 2R + 1 groups make two full runs and one run of a single
// group. A matrix without columns takes 0 bytes.
std::size_t QuantizedMatrix::blockBytes() const {
    const std::size_t runs = (groups() + kRunGroups - 1) / kRunGroups;
    return runs == 0 ? 0 : (runs - 1) * fullRunBytes() + runBytes(runGroups(runs - 1));
}

// Block b goes to out + b · blockBytes(), so out is the start of the whole block image and not of
// block `first`. Calls for disjoint block ranges write disjoint bytes. The source may be in either
// layout, as rowsOf gathers the rows when needed.
void QuantizedMatrix::packBlocks(std::size_t first, std::size_t last, std::byte* out) const {
    requireBlockable();
    if (first > last || last > blockCount()) throw EngineError("4-bit matrix: blocks out of range");
    std::vector<std::byte> scratch;
    const std::size_t rowBytes = cols_ / 2;
    for (std::size_t b = first; b < last; ++b) {
        // The last block may hold fewer than kBlockRows rows, yet it is written at full size with
        // the absent rows as zeros.
        const std::size_t r0 = b * kBlockRows, n = std::min(kBlockRows, rows_ - r0);
        const QuantizedMatrix rows = rowsOf(r0, n, scratch);
        std::byte* run = out + b * blockBytes();
        for (std::size_t k = 0; k * kRunGroups < groups(); ++k) {
            const std::size_t g0 = k * kRunGroups, groupsHere = runGroups(k);
            std::byte* factors = run;
            // Clearing first gives the absent rows of a short last block a scale and a bias of 0.
            std::memset(factors, 0, runFactorBytes(groupsHere));
            for (std::size_t i = 0; i < n; ++i) {
                // Each row has its scales of this run, then its biases, 2 bytes apiece, so rows
                // are 4 · groupsHere bytes apart. For 16 groups, row 1 has its scales at byte 64
                // and its biases at byte 96.
                std::memcpy(factors + 4 * groupsHere * i, rows.scales(i) + 2 * g0, 2 * groupsHere);
                std::memcpy(factors + 4 * groupsHere * i + 2 * groupsHere, rows.biases(i) + 2 * g0, 2 * groupsHere);
            }
            std::byte* pairs = run + runFactorBytes(groupsHere);
            // 128 columns make 64 code bytes, and a partial piece counts as a whole one. A run of
            // three groups of 64 is 192 columns and so takes two pieces, the second with 32 bytes
            // of codes and 32 of zeros.
            const std::size_t pairCount = (groupsHere * groupSize_ + 127) / 128, byte0 = g0 * groupSize_ / 2;
            for (std::size_t j = 0; j < pairCount; ++j) {
                for (std::size_t i = 0; i < kBlockRows; ++i) {
                    std::byte* to = pairs + 256 * j + 64 * i;
                    // `have` is how many code bytes the row still has from here: at most 64, fewer
                    // at the row's end, and 0 for a row the block lacks. The memset below zeroes
                    // whatever remains of the 64, so no byte of out is left unset here.
                    const std::size_t at = byte0 + 64 * j, have = i < n ? std::min<std::size_t>(64, rowBytes - at) : 0;
                    if (have > 0) std::memcpy(to, rows.codes(i) + at, have);
                    std::memset(to + have, 0, 64 - have);
                }
            }
            run += runBytes(groupsHere);
        }
    }
}

// Returns a view of this matrix that reads from out, which must hold what packBlocks writes and
// must outlive the view. Scales and biases lie inside the blocks, so their pointers become null,
// and the weight stride now means bytes per block rather than per row.
QuantizedMatrix QuantizedMatrix::inBlocks(const std::byte* out) const {
    requireBlockable();
    QuantizedMatrix m = *this;
    m.layout_ = Layout::Blocks;
    m.weight_ = out;
    m.weightStride_ = blockBytes();
    m.scales_ = m.biases_ = nullptr;
    m.scaleStride_ = m.biasStride_ = 0;
    return m;
}

// A view of rows [r0, r0 + n) on the same memory, with nothing copied. Comparing n with rows_ - r0
// after testing r0 keeps the check correct where r0 + n would overflow.
QuantizedMatrix QuantizedMatrix::rowRange(std::size_t r0, std::size_t n) const {
    if (r0 > rows_ || n > rows_ - r0) throw EngineError("4-bit matrix: rows out of range");
    QuantizedMatrix m = *this;
    m.rows_ = n;
    if (layout_ == Layout::Rows) {
        m.weight_ = codes(r0);
        m.scales_ = scales(r0);
        m.biases_ = biases(r0);
    } else {
        // Rows of a block are interleaved and a view can only start at a block's address, so r0
        // must be a multiple of kBlockRows. The end is free to fall inside a block.
        if (r0 % kBlockRows != 0) throw EngineError("4-bit matrix: a block layout's rows cut inside a block");
        m.weight_ = block(r0 / kBlockRows);
    }
    return m;
}

// Gives rows [r0, r0 + n) in the row layout whatever the present one. From the row layout it is a
// plain view and scratch stays untouched; from blocks the rows are copied into scratch, and the
// result is valid only until scratch is changed or destroyed.
QuantizedMatrix QuantizedMatrix::rowsOf(std::size_t r0, std::size_t n, std::vector<std::byte>& scratch) const {
    if (layout_ == Layout::Rows) return rowRange(r0, n);
    if (r0 > rows_ || n > rows_ - r0) throw EngineError("4-bit matrix: rows out of range");
    const std::size_t codeBytes = cols_ / 2, factorBytes = 2 * groups();
    // One buffer holds all codes, then all scales, then all biases. Two rows of 256 columns in
    // groups of 64 need 2 · (128 + 2 · 8) = 288 bytes, with the scales at 256 and the biases at
    // 272.
    scratch.resize(n * (codeBytes + 2 * factorBytes));
    std::byte* codes = scratch.data();
    std::byte* scales = codes + n * codeBytes;
    std::byte* biases = scales + n * factorBytes;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = r0 + i;
        for (std::size_t k = 0; k * kRunGroups < groups(); ++k) {
            const std::size_t g0 = k * kRunGroups, groupsHere = runGroups(k);
            const std::byte* factor = blockFactor(r, g0);
            std::memcpy(scales + i * factorBytes + 2 * g0, factor, 2 * groupsHere);
            std::memcpy(biases + i * factorBytes + 2 * g0, factor + 2 * groupsHere, 2 * groupsHere);
            // In a block, a row's codes are contiguous only for 128 columns (64 bytes), after
            // which other rows' codes follow; hence the copy piece by piece. The min shortens the
            // last piece: with 192 columns, c = 128 copies 32 bytes.
            for (std::size_t c = g0 * groupSize_; c < std::min(cols_, (g0 + groupsHere) * groupSize_); c += 128)
                std::memcpy(codes + i * codeBytes + c / 2, blockCodeByte(r, c), std::min<std::size_t>(64, (cols_ - c) / 2));
        }
    }
    QuantizedMatrix m = *this;
    m.layout_ = Layout::Rows;
    m.rows_ = n;
    m.weight_ = codes;
    m.scales_ = scales;
    m.biases_ = biases;
    m.weightStride_ = codeBytes;
    m.scaleStride_ = m.biasStride_ = factorBytes;
    return m;
}

// Address of the scale of group g in row r: its block, its run, the row's factors within the run,
// then the group's place. The matching bias lies 2 · runGroups(k) bytes further on, because a
// row's scales precede its biases.
const std::byte* QuantizedMatrix::blockFactor(std::size_t r, std::size_t g) const {
    const std::size_t k = g / kRunGroups;
    return block(r / kBlockRows) + runOffset(k) + 4 * runGroups(k) * (r % kBlockRows) + 2 * (g % kRunGroups);
}

// Address of the byte that holds column c of row r. Pieces of 128 columns are 256 bytes apart and
// rows within a piece 64 bytes. Column 130 of a first run that long is in piece 1, at byte 1 of
// the row's 64.
const std::byte* QuantizedMatrix::blockCodeByte(std::size_t r, std::size_t c) const {
    const std::size_t runColumns = kRunGroups * groupSize_, k = c / runColumns, within = c % runColumns;
    return block(r / kBlockRows) + runOffset(k) + runFactorBytes(runGroups(k)) + 256 * (within / 128) +
           64 * (r % kBlockRows) + (within % 128) / 2;
}

float QuantizedMatrix::scale(std::size_t r, std::size_t group) const {
    return loadAsFloat(layout_ == Layout::Rows ? scales(r) + 2 * group : blockFactor(r, group), scaleType_);
}

float QuantizedMatrix::bias(std::size_t r, std::size_t group) const {
    if (layout_ == Layout::Rows) return loadAsFloat(biases(r) + 2 * group, scaleType_);
    return loadAsFloat(blockFactor(r, group) + 2 * runGroups(group / kRunGroups), scaleType_);
}

// Both layouts keep the same byte order within a row. Column 13 is in the second word, at byte 4,
// shifted by 20; on little-endian x86 that is the high nibble of byte 6 = 13 / 2, which is what
// the block branch reads.
unsigned QuantizedMatrix::code(std::size_t r, std::size_t c) const {
    if (layout_ == Layout::Blocks) {
        const auto byte = std::to_integer<unsigned>(*blockCodeByte(r, c));
        return c % 2 == 0 ? byte & 0xfu : byte >> 4;
    }
    const auto word = loadUnaligned<std::uint32_t>(codes(r) + (c / 8) * 4);
    return (word >> (4 * (c % 8))) & 0xfu;
}

std::size_t QuantizedMatrix::byteSize() const { return rows_ * rowBytes(); }

void dequantizeRow(const QuantizedMatrix& w, std::size_t row, float* out) {
    if (row >= w.rows()) throw EngineError("4-bit matrix: row " + std::to_string(row) + " out of range");
    if (w.layout() == QuantizedMatrix::Layout::Blocks) {
        // Kept per thread, so concurrent calls do not share it and repeated calls reuse its
        // memory. The gathered copy is in the row layout, so the nested call goes straight to a
        // kernel and recurses no further.
        thread_local std::vector<std::byte> scratch;
        dequantizeRow(w.rowsOf(row, 1, scratch), 0, out);
        return;
    }
    if (kernelPath() >= KernelPath::Avx2)
        dequantizeRowAvx2(w, row, out);
    else
        dequantizeRowScalar(w, row, out);
}

namespace {

// The input's steps and sums belong to groups of columns, so equal column counts are not enough:
// the group sizes must match as well.
void requireFits(const QuantizedMatrix& w, const QuantizedInput& x) {
    if (w.cols() != x.cols() || w.groupSize() != x.groupSize())
        throw EngineError("4-bit product: a matrix of " + std::to_string(w.cols()) + " columns in groups of " +
                          std::to_string(w.groupSize()) + " against an input of " + std::to_string(x.cols()) +
                          " in groups of " + std::to_string(x.groupSize()));
}

// Many vectors through the GEMM over dequantised panels of W: on the fp32 path, and where no
// blocked integer body runs (blocked() below is asked first).
bool fp32Gemm(const QuantizedInput& x) {
    return x.vectors() >= kFewVectors && (kernelPath() == KernelPath::Scalar || !int4::blockedMatmul(x.groupSize()));
}

// Reads the original fp32 values through source(), so vectors holding inf or NaN need no separate
// path here. The callback fills each requested panel with dequantised rows, w.cols() floats apart.
void gemmProduct(ComputePool& pool, const QuantizedMatrix& w, const QuantizedInput& x, float* y, std::size_t ldy) {
    gemmPanels(pool, x.vectors(), w.rows(), w.cols(), x.source(0), x.sourceStride(),
               [&](std::size_t row0, std::size_t rows, float* panel) {
                   for (std::size_t r = 0; r < rows; ++r) dequantizeRow(w, row0 + r, panel + r * w.cols());
               },
               y, ldy);
}

// Many vectors through a blocked integer body: AVX-512 VNNI's (int4::blockedMatmul) or AVX2's
// (int4::panelMatmulAvx2).
bool blocked(const QuantizedInput& x) {
    return x.vectors() >= kFewVectors && x.integer() &&
           (int4::blockedMatmul(x.groupSize()) || int4::panelMatmulAvx2(x.groupSize()));
}

// (the panel packers read rows in the row layout: a block layout's are gathered first)
void packPanel(int4::Panel& panel, const QuantizedMatrix& w, std::size_t firstRow) {
    // One thread packs its gate and its up panel through this same scratch, so a packed panel must
    // not depend on `rows` once this function returns.
    thread_local std::vector<std::byte> scratch;
    const QuantizedMatrix rows = w.rowsOf(firstRow, std::min(int4::kPanelRows, w.rows() - firstRow), scratch);
    if (int4::blockedMatmul(w.groupSize()))
        panel.pack(rows, 0);
    else
        int4::packPanelAvx2(panel, rows, 0);
    // The gathered view numbers its rows from 0. The real first row is set here because callers
    // use r0 to place results in y and to find the rows of w again.
    panel.r0 = firstRow;
}

// The panel's rows against every vector of x, y[v · ldy + i] for its row i: finite vectors
// through the blocked body, the others through the fp32 reference.
void panelRows(const int4::Panel& panel, const QuantizedMatrix& w, const QuantizedInput& x, float* y,
               std::size_t ldy) {
    // Takes the longest run of finite vectors at a time. With six vectors of which only vector 2
    // is not finite, the blocked body gets [0, 2), the reference takes vector 2, and the body gets
    // [3, 6).
    for (std::size_t v = 0; v < x.vectors();) {
        std::size_t end = v;
        while (end < x.vectors() && x.finite(end)) ++end;
        if (end > v) {
            if (int4::blockedMatmul(panel.groupSize))
                int4::panelProduct(panel, x, v, end, y, ldy);
            else
                int4::panelProductAvx2(panel, x, v, end, y, ldy);
            v = end;
            continue;
        }
        // w is the whole matrix, hence row r0 + i, while y already points at the panel's first
        // row, hence index i.
        for (std::size_t i = 0; i < panel.rows; ++i)
            y[v * ldy + i] = int4::dotRowReference(w, panel.r0 + i, x.source(v));
        ++v;
    }
}

// Panel 0 serves a plain product or the gate, panel 1 the up matrix, which must be held at the
// same time. The contents last until the same thread packs that panel again.
int4::Panel& threadPanel(std::size_t which) {
    thread_local int4::Panel panels[2];
    return panels[which];
}

// Runs item(m-th matrix, rows [r0, r1), vectors [v0, v1)) over the rows of `matrices` (all
// sharing the input x), taken matrix after matrix as one run, × blocks of vectors, on the pool's
// threads in one hand-off. With few vectors (decoding) a product streams its weights once, so the
// split is made for the memory: long ranges of consecutive rows, each one stream for the core's
// prefetchers, claimed in turn and shrinking towards the end (a thread the system holds up delays
// only the ranges it holds). A range that crosses from one matrix into the next reaches item as
// two calls.
template <class Item>
void forEachBlock(ComputePool& pool, std::span<const QuantizedMatrix* const> matrices, std::size_t vectors,
                  const Item& item) {
    std::size_t total = 0;
    for (const QuantizedMatrix* w : matrices) total += w->rows();
    // range k starts at bounds[k]: each one of the rows left ÷ (kShare · threads), so the last
    // ones claimed are short and the threads finish together
    std::vector<std::size_t> bounds{0};
    for (std::size_t left = total; left > 0;) {
        // Rounded up to a multiple of 16 and at least kRowBlock, then cut to what is left. With 8
        // threads and 4096 rows the first ranges are 256, 240 and 240 rows. Every bound except
        // possibly the final one is thus a multiple of 16.
        const std::size_t rows = std::min(left, std::max(kRowBlock, (left / (kShare * pool.threads()) + 15) / 16 * 16));
        bounds.push_back(bounds.back() + rows);
        left -= rows;
    }
    const std::size_t ranges = bounds.size() - 1;
    const std::size_t vectorBlocks = (vectors + kVectorBlock - 1) / kVectorBlock;
    pool.parallelFor(ranges * vectorBlocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            // t counts the vector blocks within a range first. With 150 vectors there are 3
            // blocks, so t = 7 means range 2 and vectors 64 to 127.
            const std::size_t a = bounds[t / vectorBlocks], b = bounds[t / vectorBlocks + 1];
            const std::size_t v0 = (t % vectorBlocks) * kVectorBlock, v1 = std::min(vectors, v0 + kVectorBlock);
            // `first` is the matrix's starting row in the joined run; subtracting it gives the
            // matrix's own row numbers. With two matrices of 100 rows, the range [96, 128) becomes
            // rows 96 to 99 of the first and 0 to 27 of the second.
            for (std::size_t m = 0, first = 0; m < matrices.size() && first < b; first += matrices[m]->rows(), ++m) {
                const std::size_t r0 = std::max(a, first), r1 = std::min(b, first + matrices[m]->rows());
                if (r0 < r1) item(m, r0 - first, r1 - first, v0, v1);
            }
        }
    });
}

}  // namespace

// Writes product p of vector v and row r to p.y[v · p.ldy + r]. All shapes are checked before any
// output is written, so a mismatch throws with every y untouched. The outputs must not overlap, as
// the products may run at the same time.
void quantProducts(ComputePool& pool, const QuantizedInput& x, std::span<const QuantProduct> products) {
    std::vector<const QuantizedMatrix*> matrices;
    for (const QuantProduct& p : products) {
        requireFits(*p.w, x);
        matrices.push_back(p.w);
    }
    if (blocked(x)) {
        // Running totals of panels: each matrix starts a panel of its own, so no panel mixes two
        // matrices. With P rows a panel, matrices of P + 1 and P rows give 0, 2, 3.
        std::vector<std::size_t> firstPanel{0};
        for (const QuantProduct& p : products)
            firstPanel.push_back(firstPanel.back() + (p.w->rows() + int4::kPanelRows - 1) / int4::kPanelRows);
        pool.parallelFor(firstPanel.back(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                // The last matrix whose first panel is not after t: with totals 0, 2, 3, panel 2
                // belongs to matrix 1. A matrix without rows repeats a total and is passed over.
                const std::size_t m = std::size_t(std::upper_bound(firstPanel.begin(), firstPanel.end(), t) - firstPanel.begin()) - 1;
                const QuantProduct& p = products[m];
                int4::Panel& panel = threadPanel(0);
                packPanel(panel, *p.w, (t - firstPanel[m]) * int4::kPanelRows);
                panelRows(panel, *p.w, x, p.y + panel.r0, p.ldy);
            }
        });
        return;
    }
    // Here the products run one after another, each using the whole pool.
    if (fp32Gemm(x)) {
        for (const QuantProduct& p : products) gemmProduct(pool, *p.w, x, p.y, p.ldy);
        return;
    }
    forEachBlock(pool, matrices, x.vectors(),
                 [&](std::size_t m, std::size_t r0, std::size_t r1, std::size_t v0, std::size_t v1) {
                     const QuantProduct& p = products[m];
                     for (std::size_t v = v0; v < v1; ++v) int4::dotRows(*p.w, r0, r1 - r0, x, v, p.y + v * p.ldy + r0);
                 });
}

// Both products are computed for the same rows; the gate's goes to y and the up's to a buffer, and
// siluMultiply then combines the two in y. Equal row counts are required because both are
// addressed by the same row index.
void quantGateUp(ComputePool& pool, const QuantizedInput& x, const QuantizedMatrix& gate, const QuantizedMatrix& up,
                 float* y, std::size_t ldy) {
    requireFits(gate, x);
    requireFits(up, x);
    if (gate.rows() != up.rows())
        throw EngineError("4-bit product: gate of " + std::to_string(gate.rows()) + " rows beside up of " +
                          std::to_string(up.rows()));
    if (blocked(x)) {
        const std::size_t panels = (gate.rows() + int4::kPanelRows - 1) / int4::kPanelRows;
        pool.parallelFor(panels, 1, [&](std::size_t begin, std::size_t end) {
            // Each thread holds the up results of a single panel for all vectors, kPanelRows
            // floats per vector even where the last panel is shorter.
            thread_local std::vector<float> upOut;
            upOut.resize(x.vectors() * int4::kPanelRows);
            for (std::size_t t = begin; t < end; ++t) {
                int4::Panel& g = threadPanel(0);
                int4::Panel& u = threadPanel(1);
                packPanel(g, gate, t * int4::kPanelRows);
                packPanel(u, up, t * int4::kPanelRows);
                panelRows(g, gate, x, y + g.r0, ldy);
                panelRows(u, up, x, upOut.data(), int4::kPanelRows);
                for (std::size_t v = 0; v < x.vectors(); ++v)
                    siluMultiply(y + v * ldy + g.r0, upOut.data() + v * int4::kPanelRows, g.rows);
            }
        });
        return;
    }
    if (fp32Gemm(x)) {
        // This route buffers the complete up product: 16 vectors of 8192 rows take 131072 floats,
        // or 512 KiB.
        std::vector<float> upOut(x.vectors() * up.rows());
        gemmProduct(pool, gate, x, y, ldy);
        gemmProduct(pool, up, x, upOut.data(), up.rows());
        for (std::size_t v = 0; v < x.vectors(); ++v) siluMultiply(y + v * ldy, upOut.data() + v * up.rows(), up.rows());
        return;
    }
    // Only the gate is listed, as the up matrix has the same rows and follows the same ranges.
    const QuantizedMatrix* matrices[] = {&gate};
    forEachBlock(pool, matrices, x.vectors(),
                 [&](std::size_t, std::size_t r0, std::size_t r1, std::size_t v0, std::size_t v1) {
                     float upRows[kGateUpStep];
                     for (std::size_t v = v0; v < v1; ++v) {
                         // A range of 300 rows goes in steps of 128, 128 and 44. Each step
                         // finishes gate, up and their combination before the next one reuses
                         // upRows.
                         for (std::size_t r = r0; r < r1; r += kGateUpStep) {
                             const std::size_t n = std::min(kGateUpStep, r1 - r);
                             float* out = y + v * ldy + r;
                             int4::dotRows(gate, r, n, x, v, out);
                             int4::dotRows(up, r, n, x, v, upRows);
                             siluMultiply(out, upRows, n);
                         }
                     }
                 });
}

std::string_view quantKernelName(std::size_t groupSize) { return int4::bodyName(groupSize); }

// Describes the route for many vectors and tests in the order quantProducts does; the
// multiple-of-32 condition mirrors QuantizedInput::integer(). Products of fewer than kFewVectors
// vectors go through int4::dotRows instead.
std::string_view quantMatmulRoute(std::size_t groupSize) {
    if (kernelPath() == KernelPath::Scalar || groupSize % 32 != 0) return "fp32 GEMM (oneDNN sgemm) over dequantised panels";
    if (int4::blockedMatmul(groupSize)) return "int8 x int4, AVX-512 VNNI, 32 rows x 8 vectors per pass";
    return int4::panelRouteAvx2();
}

// With a single vector the strides have no effect, and the product takes the int4::dotRows route.
void quantMatvec(ComputePool& pool, const QuantizedMatrix& w, const float* x, float* y) {
    quantMatmul(pool, w, 1, x, w.cols(), y, w.rows());
}

// Prepares the input afresh on each call and discards it afterwards. To multiply several matrices
// by the same vectors, prepare one QuantizedInput and pass it to quantProducts, which spares the
// repeated quantisation.
void quantMatmul(ComputePool& pool, const QuantizedMatrix& w, std::size_t m, const float* x, std::size_t ldx,
                 float* y, std::size_t ldy) {
    QuantizedInput input;
    input.prepare(pool, x, m, ldx, w.cols(), w.groupSize());
    const QuantProduct product{&w, y, ldy};
    quantProducts(pool, input, std::span(&product, 1));
}

}  // namespace lark::engines
