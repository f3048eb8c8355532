/*
 * Checks how a kernel path is named, chosen, forced and restored. The path and the AVX-VNNI switch
 * are process-wide state, so the tests force them through ScopedKernelPath and compare with the
 * values read beforehand.
 */
#include "engines/compute/KernelPath.hpp"

#include "engines/compute/EngineError.hpp"

#include <gtest/gtest.h>

namespace lark::engines {
namespace {

// Matching is exact: upper case and the bare prefix "avx" are refused. "avx2-novnni" gives the
// same path as "avx2", so the returned path alone does not tell them apart.
TEST(KernelPath, NamesParseToTheirPathsAndNothingElseDoes) {
    struct Case {
        const char* name;
        std::optional<KernelPath> path;
    };
    for (const Case& c : {Case{"scalar", KernelPath::Scalar}, Case{"avx2", KernelPath::Avx2},
                          Case{"avx2-novnni", KernelPath::Avx2},
                          Case{"avx512", KernelPath::Avx512}, Case{"AVX2", std::nullopt},
                          Case{"", std::nullopt}, Case{"avx", std::nullopt}}) {
        EXPECT_EQ(parseKernelPath(c.name), c.path) << c.name;
    }
}

TEST(KernelPath, EveryPathUpToTheBestIsSupportedAndForcedPathsAreRestored) {
    const KernelPath best = bestKernelPath();
    const KernelPath before = kernelPath();
    for (KernelPath path : {KernelPath::Scalar, KernelPath::Avx2, KernelPath::Avx512}) {
        // Relies on the enumerators being ordered from Scalar up to Avx512.
        if (path <= best) {
            ScopedKernelPath forced(path);
            EXPECT_EQ(kernelPath(), path);
        } else {
            EXPECT_FALSE(kernelPathSupported(path));
            EXPECT_THROW(setKernelPath(path), EngineError);
        }
        // By now the forced path has left its scope, or the refused call has thrown; either way
        // the earlier path must be in force.
        EXPECT_EQ(kernelPath(), before);
    }
}

TEST(KernelPath, AvxVnniIsUsedOnlyWhereTheCpuHasItAndForcingItOffIsRestored) {
    const bool before = avxVnniUsed();
    // Reads as an implication: if AVX-VNNI is in use, the CPU has it.
    EXPECT_TRUE(cpuFeatures().avxVnni || !before);
    if (kernelPathSupported(KernelPath::Avx2)) {
        ScopedKernelPath forced(KernelPath::Avx2, false);
        EXPECT_FALSE(avxVnniUsed());
        EXPECT_EQ(kernelPath(), KernelPath::Avx2);
    }
    EXPECT_EQ(avxVnniUsed(), before);
    if (!cpuFeatures().avxVnni) {
        EXPECT_THROW(setAvxVnniUsed(true), EngineError);
    }
}

TEST(KernelPath, TheBestPathFollowsTheCpuFeatures) {
    const auto& f = cpuFeatures();
    EXPECT_EQ(bestKernelPath() == KernelPath::Avx512, f.avx512);
    EXPECT_EQ(bestKernelPath() >= KernelPath::Avx2, f.avx2);
    // The AVX-512 extensions may be reported only together with avx512 itself.
    EXPECT_TRUE(f.avx512 || !(f.avx512Vnni || f.avx512Bf16));
    EXPECT_TRUE(f.avx2 || !f.avxVnni);
}

}  // namespace
}  // namespace lark::engines
