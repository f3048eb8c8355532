#include "engines/compute/OneDnn.hpp"

#include "engines/compute/KernelPath.hpp"

#include <omp.h>

#include <cstdio>
#include <cstdlib>

namespace lark::engines::onednn {
namespace {

// A path forced lower with LARK_KERNEL_PATH holds for oneDNN too: the library otherwise picks
// its instructions from the CPU, so a forced AVX2 run would still multiply with AVX-512 and
// overstate what an AVX2 machine does. The cap has to be set before the library's first call,
// hence at start.
const bool libraryCapped = [] {
    const char* forced = std::getenv("LARK_KERNEL_PATH");
    if (forced == nullptr) return false;
    const std::string_view name(forced);
    const auto path = parseKernelPath(name);
    if (!path || *path >= bestKernelPath()) return false;
    dnnl::cpu_isa isa = dnnl::cpu_isa::sse41;
    const char* isaName = "SSE4.1";
    if (*path == KernelPath::Avx2 && name != "avx2-novnni" && cpuFeatures().avxVnni) {
        isa = dnnl::cpu_isa::avx2_vnni;
        isaName = "AVX2 with AVX-VNNI";
    } else if (*path == KernelPath::Avx2) {
        isa = dnnl::cpu_isa::avx2;
        isaName = "AVX2";
    }
    try {
        dnnl::set_max_cpu_isa(isa);
    } catch (const dnnl::error& e) {
        std::fprintf(stderr, "LARK_KERNEL_PATH=%s: oneDNN's instructions could not be capped (%s)\n", forced, e.what());
        return false;
    }
    std::fprintf(stderr, "LARK_KERNEL_PATH=%s: oneDNN capped at %s\n", forced, isaName);
    return true;
}();

}  // namespace

dnnl::engine& cpuEngine() {
    (void)libraryCapped;
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& threadStream() {
    thread_local dnnl::stream stream(cpuEngine());
    return stream;
}

void useOneLibraryThread() {
    thread_local const bool done = [] {
        omp_set_num_threads(1);
        return true;
    }();
    (void)done;
}

}  // namespace lark::engines::onednn
