// The many-vector (prefill) 4-bit product on AVX2, for the paths where the AVX-512 VNNI panel body
// does not run (internal to engines/compute): the Panel of Int4Kernels (32 rows unpacked to one
// byte per code, quads of 4 input positions) against blocks of vectors, in 256-bit registers.
//
//   packPanelAvx2      fills a Panel with AVX2 alone (8 × 8 word transposes; scales and biases
//                      widened 8 groups × 8 rows at a time)
//   panelProductAvx2   a pass takes 16 rows (two registers of 8 rows) × a block of vectors: each
//                      vector's 4 codes of a quad broadcast to every lane, multiplied with the
//                      16 rows' 4 codes there — vpdpbusd with AVX-VNNI, vpmaddubsw + vpmaddwd
//                      without — summed exactly in int32 over a group, then scale · step and
//                      bias · Σx applied once per group, vector and 8 rows.
// Without AVX-VNNI vpmaddubsw sums two products of a code (at most 15) and an int8 (at most
// 127 in magnitude): 3810 at most, and the 8 quads of a half-chunk 30480, inside int16 where
// they are added before vpmaddwd widens them.
#pragma once

#include "engines/compute/Int4Kernels.hpp"

#include <cstddef>
#include <string_view>

namespace lark::engines::int4 {

// Whether many vectors (from 8 on) of this group size take the AVX2 panel body now: the AVX2 or
// AVX-512 path, groups of a multiple of 32, and the AVX-512 VNNI body not taking them.
bool panelMatmulAvx2(std::size_t groupSize);

// Rows [firstRow, firstRow + 32) of w into panel (fewer at its end), as Panel::pack lays them out;
// quads past the row's end hold zeros.
void packPanelAvx2(Panel& panel, const QuantizedMatrix& w, std::size_t firstRow);

// As panelProduct: y[v · ldy + i] = row (panel.r0 + i) · vector v of x for i < panel.rows and v
// in [v0, v1), every vector finite. Only where panelMatmulAvx2(groupSize).
void panelProductAvx2(const Panel& panel, const QuantizedInput& x, std::size_t v0, std::size_t v1, float* y,
                      std::size_t ldy);

// The body panelProductAvx2 runs now (for logs and benchmarks).
std::string_view panelRouteAvx2();

}  // namespace lark::engines::int4
