// FiniteCheck: finds the first value that is not a finite number (NaN or an infinity) in weights,
// samples or logits, so a damaged file or a computation that broke down is refused with the
// place named instead of running on as garbage.
//
// The 16-bit pass reads F16 or BF16 data where it lies (a mapped file, unaligned) and costs about
// as much as reading it; an AVX2 body and the scalar reference are chosen through kernelPath().
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/DType.hpp"

namespace lark::engines {

// The index of the first NaN or infinity among `count` F16 or BF16 values at `data` (throws
// EngineError for another type).
std::optional<std::size_t> firstNonFinite(const std::byte* data, DType type, std::size_t count);
// The same on the pool's threads, in chunks (a model's weights: the first read of a mapped file
// is mostly the page faults, which then also run side by side).
std::optional<std::size_t> firstNonFinite(ComputePool& pool, const std::byte* data, DType type, std::size_t count);

// The index of the first NaN or infinity among the floats; with `negativeInfinityAllowed`, −∞
// (a masked-out logit) counts as finite.
std::optional<std::size_t> firstNonFinite(std::span<const float> values, bool negativeInfinityAllowed = false);

}  // namespace lark::engines
