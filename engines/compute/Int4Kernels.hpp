// The 4-bit products' inner kernels (internal to engines/compute): rows of a QuantizedMatrix
// against one prepared vector, with one body per ISA chosen at run time.
//
//   Scalar   the fp32 reference over the original values (also for vectors holding inf or NaN
//            and for group sizes the integer form lacks)
//   AVX2     int8 × int4 in 256-bit registers: vpmaddubsw/vpmaddwd, or vpdpbusd with AVX-VNNI
//   AVX-512  with AVX512-VNNI and groups of a multiple of 64: vpdpbusd in 512-bit registers
// The integer bodies take 4 rows at a time (x loaded once for all of them, one accumulator
// each; in the block layout one block), sum each group exactly in int32 and apply scale · step
// once per group of each row and the biases once per row (bias · Σx over 8 groups at a time).
// Both layouts of QuantizedMatrix go through the same bodies and give the same values; the
// scalar reference gathers a block layout's row first.
#pragma once

#include "engines/compute/QuantizedInput.hpp"
#include "engines/compute/QuantizedMatrix.hpp"

#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

namespace lark::engines::int4 {

template <class T, std::size_t Alignment>
struct AlignedAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };
    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{Alignment})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{Alignment}); }
    bool operator==(const AlignedAllocator&) const { return true; }
};

// y[i] = row (r0 + i) of w · vector v of x, for i < count.
void dotRows(const QuantizedMatrix& w, std::size_t r0, std::size_t count, const QuantizedInput& x, std::size_t v,
             float* y);

// The fp32 reference: row r of w · x (cols floats).
float dotRowReference(const QuantizedMatrix& w, std::size_t r, const float* x);

// Many vectors (a prefill step) on AVX-512 VNNI with groups of a multiple of 64 columns: a Panel
// of 32 rows unpacked to bytes (kPanelRows) against blocks of 8 vectors, 32 × 8 sums per 16
// vpdpbusd and the factors once per group (panelProduct). The AVX2 body over the same Panel is
// Int4PanelAvx2's.
bool blockedMatmul(std::size_t groupSize);
constexpr std::size_t kPanelRows = 32;

struct Panel {
    std::size_t r0 = 0, rows = 0, cols = 0, groupSize = 0;
    // quad q: 32 rows × the 4 codes at input positions 4q … 4q + 3 (64-byte aligned blocks)
    std::vector<std::byte, AlignedAllocator<std::byte, 64>> quads;
    std::vector<float, AlignedAllocator<float, 64>> scales, biases;  // [group][32 rows]

    // Rows [firstRow, firstRow + 32) of w (fewer at its end).
    void pack(const QuantizedMatrix& w, std::size_t firstRow);
};

// y[v · ldy + i] = row (panel.r0 + i) of the packed matrix · vector v of x, for i < panel.rows
// and v in [v0, v1), every vector finite. Only where blockedMatmul(groupSize).
void panelProduct(const Panel& panel, const QuantizedInput& x, std::size_t v0, std::size_t v1, float* y,
                  std::size_t ldy);

// The body dotRows takes now for a matrix of this group size (for logs and benchmarks).
std::string_view bodyName(std::size_t groupSize = 64);

}  // namespace lark::engines::int4
