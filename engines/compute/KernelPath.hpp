// KernelPath: which instruction-set path the compute kernels take, chosen at run time.
//
// bestKernelPath() is what the CPU supports (AVX2 with FMA and F16C, else the scalar reference).
// kernelPath() is the path kernels use now: the best one unless a caller forced another with
// setKernelPath() (tests force each path; a path the CPU lacks is refused). ScopedKernelPath
// forces a path for one scope. The setting is process-wide: change it only while no kernel runs.
#pragma once

#include <string_view>

namespace lark::engines {

enum class KernelPath { Scalar, Avx2 };

KernelPath bestKernelPath();
bool kernelPathSupported(KernelPath path);
KernelPath kernelPath();
void setKernelPath(KernelPath path);  // throws EngineError when the CPU lacks it
std::string_view kernelPathName(KernelPath path);

class ScopedKernelPath {
public:
    explicit ScopedKernelPath(KernelPath path) : previous_(kernelPath()) { setKernelPath(path); }
    ~ScopedKernelPath() { setKernelPath(previous_); }
    ScopedKernelPath(const ScopedKernelPath&) = delete;
    ScopedKernelPath& operator=(const ScopedKernelPath&) = delete;

private:
    KernelPath previous_;
};

}  // namespace lark::engines
