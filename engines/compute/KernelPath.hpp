// KernelPath: which instruction-set path the compute kernels take, chosen at run time.
//
// The paths are ordered: each one may use everything of the paths below it.
//   Scalar  the reference, plain C++
//   Avx2    AVX2 with FMA and F16C (kernels may also use AVX-VNNI where cpuFeatures() has it)
//   Avx512  AVX-512 F, BW, VL and DQ on top of Avx2 (kernels may use AVX512-VNNI and -BF16
//           where cpuFeatures() has them)
// bestKernelPath() is the highest path the CPU supports. kernelPath() is the path kernels use
// now: the best one, unless the environment variable LARK_KERNEL_PATH (scalar, avx2, avx512)
// forced a lower one at start, or a caller forced one with setKernelPath() (tests force each
// path; a path the CPU lacks is refused). LARK_KERNEL_PATH=avx2-novnni forces the AVX2 path
// without AVX-VNNI (avxVnniUsed() false): the bodies CPUs without AVX-VNNI run. A path forced
// lower with LARK_KERNEL_PATH also caps oneDNN's instructions at start (AVX2, with AVX-VNNI or
// without; SSE4.1 for scalar), so a forced run does what a CPU of that path would. A kernel with
// no body for the current path takes the highest body it has below it (`kernelPath() >= KernelPath::Avx2`). ScopedKernelPath forces a
// path for one scope. The setting is process-wide: change it only while no kernel runs.
#pragma once

#include <optional>
#include <string_view>

namespace lark::engines {

enum class KernelPath { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// What the CPU offers beyond the paths, for kernels that use an extension within their path.
struct CpuFeatures {
    bool avx2 = false;        // with FMA and F16C
    bool avxVnni = false;     // VEX-encoded vpdpbusd on 256-bit registers
    bool avx512 = false;      // F, BW, VL, DQ
    bool avx512Vnni = false;
    bool avx512Bf16 = false;
};
const CpuFeatures& cpuFeatures();

KernelPath bestKernelPath();
bool kernelPathSupported(KernelPath path);
KernelPath kernelPath();
void setKernelPath(KernelPath path);  // throws EngineError when the CPU lacks it
std::string_view kernelPathName(KernelPath path);
// "scalar", "avx2", "avx2-novnni" (the AVX2 path) or "avx512" (the names LARK_KERNEL_PATH takes);
// nullopt for anything else.
std::optional<KernelPath> parseKernelPath(std::string_view name);

// Whether the AVX2 kernels use AVX-VNNI now: where the CPU has it, unless LARK_KERNEL_PATH=
// avx2-novnni turned it off at start or a caller did with setAvxVnniUsed(false) (tests run both
// AVX2 bodies; turning it on where the CPU lacks it is refused with EngineError). Process-wide,
// like the path.
bool avxVnniUsed();
void setAvxVnniUsed(bool used);

class ScopedKernelPath {
public:
    explicit ScopedKernelPath(KernelPath path) : previous_(kernelPath()), previousVnni_(avxVnniUsed()) {
        setKernelPath(path);
    }
    // The path with AVX-VNNI used or not (`avxVnni` true only where the CPU has it).
    ScopedKernelPath(KernelPath path, bool avxVnni) : ScopedKernelPath(path) { setAvxVnniUsed(avxVnni); }
    ~ScopedKernelPath() {
        setKernelPath(previous_);
        setAvxVnniUsed(previousVnni_);
    }
    ScopedKernelPath(const ScopedKernelPath&) = delete;
    ScopedKernelPath& operator=(const ScopedKernelPath&) = delete;

private:
    KernelPath previous_;
    bool previousVnni_;
};

}  // namespace lark::engines
