// What the engines' oneDNN calls share (internal to engines/compute): the CPU engine, and the
// rule that a thread calling the library runs it on that thread alone.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

namespace lark::engines::onednn {

dnnl::engine& cpuEngine();
// The calling thread's stream on cpuEngine().
dnnl::stream& threadStream();
// oneDNN parallelises with OpenMP, whose thread count is per calling thread: the pool's threads
// already split the work, so every thread that calls the library (or creates a primitive, which
// fixes its threading then) sets its OpenMP threads to one, once.
void useOneLibraryThread();

}  // namespace lark::engines::onednn
