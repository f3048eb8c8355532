#include "engines/compute/KernelPath.hpp"

#include "engines/compute/EngineError.hpp"

#include <atomic>
#include <string>

namespace lark::engines {
namespace {

bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("f16c");
}

std::atomic<KernelPath>& current() {
    static std::atomic<KernelPath> path{bestKernelPath()};
    return path;
}

}  // namespace

KernelPath bestKernelPath() {
    static const KernelPath best = cpuHasAvx2() ? KernelPath::Avx2 : KernelPath::Scalar;
    return best;
}

bool kernelPathSupported(KernelPath path) {
    return path == KernelPath::Scalar || bestKernelPath() == KernelPath::Avx2;
}

KernelPath kernelPath() { return current().load(std::memory_order_relaxed); }

void setKernelPath(KernelPath path) {
    if (!kernelPathSupported(path))
        throw EngineError("this CPU has no " + std::string(kernelPathName(path)) + " kernels");
    current().store(path, std::memory_order_relaxed);
}

std::string_view kernelPathName(KernelPath path) {
    switch (path) {
        case KernelPath::Scalar: return "scalar";
        case KernelPath::Avx2: return "AVX2+FMA+F16C";
    }
    return "?";
}

}  // namespace lark::engines
