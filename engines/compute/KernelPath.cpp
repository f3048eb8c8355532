/*
 * Probes the CPU once and keeps two process-wide settings: the kernel path and whether AVX-VNNI is
 * used. Each lives in a function-local static that takes its first value from LARK_KERNEL_PATH on
 * first use. After that the getters only load the atomic, and the setters check a request against
 * the probed features before storing it.
 */
#include "engines/compute/KernelPath.hpp"

#include "engines/compute/EngineError.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lark::engines {
namespace {

// Each wider flag requires the narrower one, so a CPU with AVX-512 but without F16C reports
// neither path. That keeps the enum order valid as a test of support.
CpuFeatures probe() {
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    f.avxVnni = f.avx2 && __builtin_cpu_supports("avxvnni");
    f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    f.avx512Vnni = f.avx512 && __builtin_cpu_supports("avx512vnni");
    f.avx512Bf16 = f.avx512 && __builtin_cpu_supports("avx512bf16");
    return f;
}

// The best path, or the lower one LARK_KERNEL_PATH names (a path the CPU lacks, or a name that is
// no path, is reported once and ignored).
KernelPath initialPath() {
    const KernelPath best = bestKernelPath();
    const char* forced = std::getenv("LARK_KERNEL_PATH");
    if (forced == nullptr || *forced == '\0') return best;
    const auto path = parseKernelPath(forced);
    // Enum order decides: avx512 on an AVX2 machine gives 2 > 1 and is refused, while scalar gives
    // 0 and is taken.
    if (!path || *path > best) {
        std::fprintf(stderr, "LARK_KERNEL_PATH=%s ignored: this CPU's kernel paths are scalar to %s\n", forced,
                     std::string(kernelPathName(best)).c_str());
        return best;
    }
    return *path;
}

std::atomic<KernelPath>& current() {
    static std::atomic<KernelPath> path{initialPath()};
    return path;
}

// AVX-VNNI where the CPU has it, unless LARK_KERNEL_PATH named the AVX2 path without it.
std::atomic<bool>& vnniUsed() {
    static std::atomic<bool> used{[] {
        const char* forced = std::getenv("LARK_KERNEL_PATH");
        return cpuFeatures().avxVnni && !(forced != nullptr && std::string_view(forced) == "avx2-novnni" &&
                                          kernelPathSupported(KernelPath::Avx2));
    }()};
    return used;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
    // Built on first call, so code that runs during static initialisation elsewhere can already
    // ask.
    static const CpuFeatures features = probe();
    return features;
}

KernelPath bestKernelPath() {
    const auto& f = cpuFeatures();
    return f.avx512 ? KernelPath::Avx512 : f.avx2 ? KernelPath::Avx2 : KernelPath::Scalar;
}

bool kernelPathSupported(KernelPath path) { return path <= bestKernelPath(); }

// Relaxed order is enough because the value guards no other data.
KernelPath kernelPath() { return current().load(std::memory_order_relaxed); }

void setKernelPath(KernelPath path) {
    if (!kernelPathSupported(path))
        throw EngineError("this CPU has no " + std::string(kernelPathName(path)) + " kernels");
    current().store(path, std::memory_order_relaxed);
}

bool avxVnniUsed() { return vnniUsed().load(std::memory_order_relaxed); }

void setAvxVnniUsed(bool used) {
    if (used && !cpuFeatures().avxVnni) throw EngineError("this CPU has no AVX-VNNI");
    vnniUsed().store(used, std::memory_order_relaxed);
}

std::string_view kernelPathName(KernelPath path) {
    switch (path) {
        case KernelPath::Scalar: return "scalar";
        case KernelPath::Avx2: return "AVX2+FMA+F16C";
        case KernelPath::Avx512: return "AVX-512";
    }
    return "?";
}

std::optional<KernelPath> parseKernelPath(std::string_view name) {
    if (name == "scalar") return KernelPath::Scalar;
    // Both names give the same path. The suffix takes effect only in vnniUsed(), which reads the
    // environment itself, so parsing the name here does not turn AVX-VNNI off.
    if (name == "avx2" || name == "avx2-novnni") return KernelPath::Avx2;
    if (name == "avx512") return KernelPath::Avx512;
    return std::nullopt;
}

}  // namespace lark::engines
