// Runs a test body once on every kernel path this CPU supports, forcing each in turn.
#pragma once

#include "engines/compute/KernelPath.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lark::engines::test {

template <class Body>
void onEveryKernelPath(Body&& body) {
    for (KernelPath path : {KernelPath::Scalar, KernelPath::Avx2, KernelPath::Avx512}) {
        if (!kernelPathSupported(path)) continue;
        ScopedKernelPath forced(path);
        SCOPED_TRACE(std::string("kernel path ") + std::string(kernelPathName(path)));
        body(path);
    }
}

// The same, and the AVX2 path once more without AVX-VNNI where the CPU has it: for the kernels
// whose AVX2 body differs there (CPUs without AVX-VNNI run the other one). The body gets the path
// and whether AVX-VNNI was used.
template <class Body>
void onEveryKernelBody(Body&& body) {
    onEveryKernelPath([&](KernelPath path) { body(path, avxVnniUsed()); });
    if (!cpuFeatures().avxVnni || !kernelPathSupported(KernelPath::Avx2)) return;
    ScopedKernelPath forced(KernelPath::Avx2, false);
    SCOPED_TRACE("kernel path AVX2 without AVX-VNNI");
    body(KernelPath::Avx2, false);
}

inline std::vector<float> randomFloats(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// A byte buffer whose data() starts `misalign` bytes past an aligned address.
class OffsetBuffer {
public:
    OffsetBuffer(std::size_t bytes, std::size_t misalign) : storage_(bytes + 64), offset_(misalign) {}
    std::byte* data() { return storage_.data() + offset_; }

private:
    std::vector<std::byte> storage_;
    std::size_t offset_;
};

}  // namespace lark::engines::test
