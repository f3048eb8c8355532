// The engines' compute figures beside the limits they are measured against, in the same run:
// the streaming read bandwidth, oneDNN's own threaded GEMM, and the machine under a competing
// load. Run: build/lark_engines_bench [--quick] [--threads 8,2] [--no-load]
#include "bench/StreamingRead.hpp"
#include "engines/compute/ComputePool.hpp"
#include "engines/compute/Convert.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/compute/Int4Kernels.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/QuantizedInput.hpp"
#include "engines/compute/QuantizedMatrix.hpp"

#include <dnnl.h>
#include <dnnl.hpp>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace lark::engines;

namespace {

using Clock = std::chrono::steady_clock;

// Calls run() until at least `budget` seconds passed (and at least 3 times); the median time of
// one call. The median, not the best: on a shared desktop the best of many short calls would
// flatter the short products against the long ones.
template <class Run>
double medianSeconds(Run&& run, double budget) {
    // This call is left out of the times, so one measurement makes at least four calls in all.
    run();  // warm up: page faults, packing buffers, thread start
    std::vector<double> times;
    double total = 0;
    // Both conditions must be met before the loop ends: a call longer than the budget is still
    // timed three times, and a short one repeats until the timed calls add up to the budget.
    while (total < budget || times.size() < 3) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        total += times.back();
    }
    // A full sort isn't needed, only the element that belongs at the middle index. With an even
    // count this is the upper of the two middle values: of 4 times it picks index 2, the third
    // smallest.
    std::nth_element(times.begin(), times.begin() + std::ptrdiff_t(times.size() / 2), times.end());
    return times[times.size() / 2];
}

// The buffers come from aligned_alloc, so they must go back through free; the default deleter of a
// unique_ptr to an array would call delete[] on them.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::byte[], FreeDeleter>;

// Page-aligned, uninitialised memory. Failure ends the program here, so callers use the result
// without a check.
Buffer allocate(std::size_t bytes) {
    // The size is rounded up to a whole number of 4096-byte pages, since aligned_alloc is
    // specified for sizes that are a multiple of the alignment: 5000 bytes become 9095 / 4096 = 2
    // pages, 8192 bytes.
    auto* p = static_cast<std::byte*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
    if (!p) {
        std::fprintf(stderr, "cannot allocate %zu bytes\n", bytes);
        std::exit(1);
    }
    return Buffer(p);
}

// The same seed gives the same bytes on each run. The fill goes in 4-byte words, so when the size
// isn't a multiple of 4 the last one to three bytes keep what they held.
void fillRandom(std::byte* p, std::size_t bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
        const std::uint32_t v = rng();
        std::memcpy(p + i, &v, 4);
    }
}

// The machine's streaming read over a buffer (bench/StreamingRead.hpp), bytes per second.
double readBandwidth(ComputePool& pool, const std::byte* buffer, std::size_t bytes) {
    return lark::bench::streamingRead(pool, buffer, bytes);
}

// Busy threads that compete for the cores, like a parallel build beside the dictation.
class CompetingLoad {
public:
    // The threads spin from construction until destruction, so the scope of the object is the span
    // of the load. They hold a pointer to this object, which must therefore stay in place; the
    // atomic member already rules out copying and moving it.
    explicit CompetingLoad(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                // volatile forces each load and store of x to happen; without it the compiler
                // could drop the arithmetic, whose result nobody reads.
                volatile double x = 1.0;
                // The flag is read once per 10000 steps, so the time goes into arithmetic and a
                // stop takes effect within one batch. Relaxed order is enough because the flag
                // publishes no other data.
                while (!stop_.load(std::memory_order_relaxed))
                    for (int k = 0; k < 10000; ++k) x = x * 1.0000001 + 1e-9;
            });
    }
    ~CompetingLoad() {
        // The flag must be set before the joins, or they would wait forever on threads that are
        // still spinning.
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// One product: A is m × k, W is n × k and the result is m × n, so k is the length of each dot
// product.
struct GemmShape {
    std::size_t m, k, n;
};

// oneDNN's own threading (OpenMP over `threads`), run on a thread of its own so that the
// pool's threads keep their single library thread.
double libraryGemmSeconds(const GemmShape& s, const float* a, const float* b, float* c, unsigned threads,
                          double budget) {
    // Written by the thread below through the reference capture and read only after join, which
    // orders the two accesses.
    double seconds = 0;
    std::thread([&] {
        // This setting belongs to the calling thread, so it has to be made inside the new thread
        // and disappears with it.
        omp_set_num_threads(int(threads));
        seconds = medianSeconds(
            [&] {
                // Row-major call: W is stored as n rows of k floats, so it goes in transposed with
                // a leading dimension of k, the same layout our gemm gets. The factor 0 on C means
                // each repetition overwrites the result instead of adding to it.
                dnnl_sgemm('N', 'T', dnnl_dim_t(s.m), dnnl_dim_t(s.n), dnnl_dim_t(s.k), 1.0f, a, dnnl_dim_t(s.k), b,
                           dnnl_dim_t(s.k), 0.0f, c, dnnl_dim_t(s.n));
            },
            budget);
    }).join();
    return seconds;
}

// oneDNN's bf16 matmul where the CPU has one (AVX-512 BF16); 0 where it has none.
double libraryBf16Seconds(const GemmShape& s, unsigned threads, double budget) {
    using namespace dnnl;
    double seconds = 0;
    std::thread([&] {
        omp_set_num_threads(int(threads));
        // The library reports an unsupported type combination by throwing. The catch has to be
        // inside this thread, because an exception that leaves a thread's function terminates the
        // program.
        try {
            engine eng(engine::kind::cpu, 0);
            stream strm(eng);
            const memory::dims a{memory::dim(s.m), memory::dim(s.k)}, b{memory::dim(s.k), memory::dim(s.n)},
                c{memory::dim(s.m), memory::dim(s.n)};
            const memory::desc ad(a, memory::data_type::bf16, memory::format_tag::ab);
            // The tag ba puts the k index innermost, so the k × n weights lie in memory as n runs
            // of k values, the order the sgemm call reads W in.
            const memory::desc bd(b, memory::data_type::bf16, memory::format_tag::ba);
            const memory::desc cd(c, memory::data_type::f32, memory::format_tag::ab);
            const auto pd = matmul::primitive_desc(matmul::desc(ad, bd, cd), eng);
            // The library allocates these three buffers itself from the descriptors, so this
            // measurement takes only the shape from the caller and none of its data.
            memory am(ad, eng), bm(bd, eng), cm(cd, eng);
            matmul product(pd);
            seconds = medianSeconds(
                [&] {
                    product.execute(strm, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
                    // Execution may return before the work is finished; waiting inside the timed
                    // call makes the time cover the whole product.
                    strm.wait();
                },
                budget);
        } catch (const dnnl::error&) {
            seconds = 0;
        }
    }).join();
    return seconds;
}

// Entry i of matrices is built over the bytes that entry i of blocks owns, so the two must live
// together. Growing the vectors or moving the struct leaves those heap addresses unchanged.
struct QuantCopies {
    std::vector<Buffer> blocks;
    std::vector<QuantizedMatrix> matrices;
};

// Enough copies of a rows × cols 4-bit matrix that cycling through them streams from memory
// (as a model's layers do) instead of from the 8 MB cache, each in the block layout the language
// model's weights take at load (packed from the file's row layout).
QuantCopies makeQuantCopies(std::size_t rows, std::size_t cols) {
    QuantCopies q;
    // Two 4-bit codes fit in a byte, and each group of 64 columns has one 16-bit scale and one
    // 16-bit bias. The divisions are exact only when cols is a multiple of 64, as in the shapes
    // main passes.
    const std::size_t codeBytes = rows * cols / 2, groupBytes = rows * (cols / 64) * 2;
    // About 512 MiB of weights per shape. For 2560 × 9728 the codes take 12451840 bytes and scales
    // and biases 778240 each, 14008320 together, which gives 38 copies; 151936 × 2560 takes
    // 218787840 bytes and gives 2.
    const std::size_t copies = std::max<std::size_t>(2, (std::size_t(512) << 20) / (codeBytes + 2 * groupBytes));
    std::vector<std::uint16_t> groupValues(rows * (cols / 64));
    for (std::size_t i = 0; i < groupValues.size(); ++i) groupValues[i] = floatToBf16(0.01f + 1e-6f * float(i % 977));
    Buffer codes = allocate(codeBytes), scales = allocate(groupBytes), biases = allocate(groupBytes);
    std::memcpy(scales.get(), groupValues.data(), groupBytes);
    std::memcpy(biases.get(), groupValues.data(), groupBytes);
    for (std::size_t i = 0; i < copies; ++i) {
        // The row-layout buffers are reused for each copy and only the codes change, with the
        // copy's index as the seed.
        fillRandom(codes.get(), codeBytes, std::uint32_t(i));
        // The codes are viewed as 32-bit words of eight codes each, hence cols / 8 words per row:
        // 320 for 2560 columns.
        const QuantizedMatrix inRows(TensorView(codes.get(), DType::U32, {rows, cols / 8}),
                                     TensorView(scales.get(), DType::BF16, {rows, cols / 64}),
                                     TensorView(biases.get(), DType::BF16, {rows, cols / 64}));
        // The order matters: the packed size comes from the row-layout matrix, all its blocks are
        // then written into the new buffer, and only after that is the matrix over those blocks
        // made.
        q.blocks.push_back(allocate(inRows.packedBytes()));
        inRows.packBlocks(0, inRows.blockCount(), q.blocks.back().get());
        q.matrices.push_back(inRows.inBlocks(q.blocks.back().get()));
    }
    return q;
}

// Each entry of threads is a pool size that gets a complete run of its own, in the given order.
struct Options {
    bool quick = false;
    bool load = true;
    std::vector<unsigned> threads{8, 2};
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--no-load") {
            o.load = false;
        } else if (arg == "--threads" && i + 1 < argc) {
            // The given list replaces the default sizes instead of adding to them.
            o.threads.clear();
            // The increment consumes the list so that the outer loop doesn't take it for an
            // option. For "8,2" the first pass reads 8 and steps over the comma, the second reads
            // 2 and lands on the terminator, which ends the loop.
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                o.threads.push_back(unsigned(std::strtoul(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--threads 8,2] [--no-load]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Line buffering lets each result appear as soon as it is measured, even when the output goes
    // to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Seconds for each single measurement, not for the run as a whole.
    const double budget = options.quick ? 0.2 : 1.0;
    std::printf("kernel path: %s; hardware threads: %u; GEMM library: oneDNN %d.%d.%d (sgemm)\n",
                std::string(kernelPathName(kernelPath())).c_str(), ComputePool::hardwareThreads(),
                dnnl_version()->major, dnnl_version()->minor, dnnl_version()->patch);

    const std::size_t bandwidthBytes = std::size_t(2) << 30;
    Buffer stream = allocate(bandwidthBytes);
    // Writing the buffer gives it real pages of its own; pages never written could all be backed
    // by one shared zero page, and reading them would not measure memory.
    fillRandom(stream.get(), bandwidthBytes, 1);

    const GemmShape gemmShapes[] = {{1500, 1280, 1280}, {1500, 1280, 5120}, {1500, 5120, 1280}};
    const struct {
        std::size_t rows, cols;
        const char* role;
    } quantShapes[] = {{2560, 9728, "down"}, {9728, 2560, "gate/up"}, {4096, 2560, "q"}, {151936, 2560, "logits"}};
    // Built once and shared by all pool sizes. Entry i belongs to quantShapes[i], and the prefill
    // step below picks entry 1 by position, so reordering the shapes changes what it measures.
    std::vector<QuantCopies> quant;
    for (const auto& s : quantShapes) quant.push_back(makeQuantCopies(s.rows, s.cols));

    for (unsigned threads : options.threads) {
        ComputePool pool(threads);
        for (int loaded = 0; loaded <= (options.load ? 1 : 0); ++loaded) {
            // Declared inside the loop so that the busy threads are stopped and joined at the end
            // of the loaded pass, before the next pool size starts its unloaded one.
            std::unique_ptr<CompetingLoad> load;
            if (loaded) load = std::make_unique<CompetingLoad>(ComputePool::hardwareThreads());
            std::printf("\n== %u threads%s ==\n", threads,
                        loaded ? ", under a competing load of one busy thread per hardware thread" : "");

            std::printf("GEMM C = A·Wᵀ, GFLOP/s      ours F32 W | F16 W | BF16 W | oneDNN threaded sgemm | oneDNN bf16\n");
            for (const GemmShape& s : gemmShapes) {
                if (loaded && s.n != 5120) continue;  // under load: one shape suffices
                std::vector<float> a(s.m * s.k), w(s.n * s.k), c(s.m * s.n);
                for (std::size_t i = 0; i < a.size(); ++i) a[i] = float(i % 13) * 0.01f;
                for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 7) * 0.01f;
                std::vector<std::uint16_t> w16(w.size()), wb16(w.size());
                fromFloat(w.data(), w16.data(), DType::F16, w.size());
                fromFloat(w.data(), wb16.data(), DType::BF16, w.size());
                // A multiplication and an addition per inner step count as two operations: 1500 ×
                // 5120 × 1280 × 2 is 19.66 billion, so 0.1 s per call would print as 197 GFLOP/s.
                const double flops = 2.0 * double(s.m) * double(s.n) * double(s.k);
                double ours[3];
                // stored, types and ours share one index, and the printed columns follow that
                // order: F32, F16, BF16.
                const void* stored[3] = {w.data(), w16.data(), wb16.data()};
                const DType types[3] = {DType::F32, DType::F16, DType::BF16};
                for (int t = 0; t < 3; ++t) {
                    const TensorView view(stored[t], types[t], {s.n, s.k});
                    ours[t] = flops / medianSeconds([&] { gemm(pool, s.m, a.data(), s.k, view, c.data(), s.n); }, budget);
                }
                const double library = flops / libraryGemmSeconds(s, a.data(), w.data(), c.data(), threads, budget);
                const double bf16Seconds = libraryBf16Seconds(s, threads, budget);
                char bf16[32] = "none on this CPU";
                // A time of 0 means the library had no such product; the text set above then
                // stays, and the division by zero is avoided.
                if (bf16Seconds > 0) std::snprintf(bf16, sizeof bf16, "%.0f", flops / bf16Seconds / 1e9);
                std::printf("  M=%zu K=%zu N=%zu:    %6.0f | %5.0f | %6.0f | %21.0f | %s\n", s.m, s.k, s.n,
                            ours[0] / 1e9, ours[1] / 1e9, ours[2] / 1e9, library / 1e9, bf16);
            }

            // measured right before the products it is set against
            const double bandwidth = readBandwidth(pool, stream.get(), bandwidthBytes);
            std::printf("streaming read of 2 GB: %.1f GB/s\n", bandwidth / 1e9);
            std::printf("4-bit matvec (BF16 scales, block layout), weight bytes/s and share of the read bandwidth\n");
            for (std::size_t i = 0; i < quant.size(); ++i) {
                const auto& q = quant[i];
                const QuantizedMatrix& first = q.matrices.front();
                std::vector<float> x(first.cols()), y(first.rows());
                // Seventeen repeating values from -0.8 to 0.8, balanced around zero.
                for (std::size_t c = 0; c < x.size(); ++c) x[c] = float(c % 17) * 0.1f - 0.8f;
                // Lives outside the timed call so that each call moves on to the next copy and
                // wraps after the last. Using one copy throughout would let the smaller shapes be
                // served from cache.
                std::size_t next = 0;
                const double seconds = medianSeconds(
                    [&] {
                        quantMatvec(pool, q.matrices[next], x.data(), y.data());
                        next = (next + 1) % q.matrices.size();
                    },
                    budget);
                // One call reads one copy, and all copies of a shape have the same size, so the
                // first one's byte count stands for each call.
                const double rate = double(first.byteSize()) / seconds;
                std::printf("  %6zu x %5zu (%-7s) %6.1f MB: %6.1f GB/s = %3.0f %% of %.1f GB/s (%.2f ms)\n",
                            first.rows(), first.cols(), quantShapes[i].role, double(first.byteSize()) / 1e6,
                            rate / 1e9, 100.0 * rate / bandwidth, bandwidth / 1e9, seconds * 1e3);
            }

            // A prefill step: 512 tokens through gate/up, beside the same product with fp32 weights.
            if (!loaded) {
                // The 9728 × 2560 matrix; a single copy is used again for each call here, unlike
                // in the matvec runs above.
                const QuantizedMatrix& w = quant[1].matrices.front();
                const std::size_t m = 512;
                std::vector<float> x(m * w.cols()), y(m * w.rows()), dense(w.rows() * w.cols());
                for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i % 17) * 0.1f - 0.8f;
                // Expands the same 4-bit weights to floats, about 100 MB, so that both products
                // multiply the same values and one operation count serves both.
                for (std::size_t r = 0; r < w.rows(); ++r) dequantizeRow(w, r, dense.data() + r * w.cols());
                const double flops = 2.0 * double(m) * double(w.rows()) * double(w.cols());
                const double quantRate =
                    flops / medianSeconds([&] { quantMatmul(pool, w, m, x.data(), w.cols(), y.data(), w.rows()); }, budget);
                const TensorView view(dense.data(), DType::F32, {w.rows(), w.cols()});
                const double denseRate =
                    flops / medianSeconds([&] { gemm(pool, m, x.data(), w.cols(), view, y.data(), w.rows()); }, budget);
                // The integer body over the same 512 vectors, whichever route quantMatmul takes: the
                // measurement beside the route quantMatmul takes.
                QuantizedInput input;
                // Done once, before the timing starts, so the integer figure covers the dot
                // products alone and not the preparation of the input.
                input.prepare(pool, x.data(), m, w.cols(), w.cols(), w.groupSize());
                const double integerRate = flops / medianSeconds(
                                                       [&] {
                                                           // Each task takes a range of weight rows and runs
                                                           // all 512 vectors over it, so the same weights are
                                                           // reused from vector to vector. It writes only
                                                           // columns r0 to r1 - 1 of each output row, so tasks
                                                           // never touch the same element: vector 2 with r0 =
                                                           // 32 starts at 2 × 9728 + 32 = 19488.
                                                           pool.parallelFor(w.rows(), 32, [&](std::size_t r0, std::size_t r1) {
                                                               for (std::size_t v = 0; v < m; ++v)
                                                                   int4::dotRows(w, r0, r1 - r0, input, v,
                                                                                 y.data() + v * w.rows() + r0);
                                                           });
                                                       },
                                                       budget);
                std::printf("4-bit matmul, 512 x %zu x %zu (prefill): %.0f GFLOP/s through %s, beside %.0f with fp32 "
                            "weights; the integer body (%s) alone: %.0f\n",
                            w.cols(), w.rows(), quantRate / 1e9, std::string(quantMatmulRoute()).c_str(),
                            denseRate / 1e9, std::string(quantKernelName()).c_str(), integerRate / 1e9);
            }
        }
    }
    return 0;
}
