// The Whisper engine at the real turbo geometry (random fp16 weights at the real sizes, written by
// tests/engines/whisper/tiny_whisper.py into a temporary folder, or the folder named by
// LARK_WHISPER_BENCH_MODEL), with 8 (all) and 2 compute threads in one run. Each figure is printed
// beside the limit it is held against, measured in the same run by the library or the machine,
// never by the engine's own kernels:
//   - the encoder's bound: its FLOPs at oneDNN's best matmul rate on this CPU (the prepared
//     precision, weights reordered once) at its three product shapes and for head-major
//     attention — the best of oneDNN's own OpenMP threading and oneDNN run in tiles on the pool
//     (the best of several tilings this benchmark tries, not the engine's);
//   - the decoder's floor: the bytes one token reads at the streaming read bandwidth of all
//     threads (the best of one to four streams a thread, with and without fetches ahead), against a token's best time over rounds of 32 tokens, and against
//     a token of the decoding loop (the greedy step included), taken in turn with rounds that
//     time the token's parts.
// Also: the encoder's time per stage (one layer's operations, each timed alone) and per part as
// a pass times them (each beside its share of the bound), the live-pass
// encoder for 2, 5 and 10 s of audio against the full window, the warm load,
// the stop latency, the resident memory (of a process of its own that only loads, encodes and
// decodes), the matmul precision and the kernel path. The encoder's figures and the limits are
// each the best of runs over some seconds (the machine's noise only ever adds time).
//
//   lark_bench --benchmark_filter=Whisper      (LARK_WHISPER_BENCH_THREADS=8,2 by default)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <immintrin.h>
#include <spawn.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/StreamingRead.hpp"
#include "engines/compute/Attention.hpp"
#include "engines/compute/ComputePool.hpp"
#include "engines/compute/Convert.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/OneDnn.hpp"
#include "engines/compute/PreparedMatmul.hpp"
#include "engines/compute/RowKernels.hpp"
#include "engines/compute/TensorView.hpp"
#include "engines/whisper/AudioEncoder.hpp"
#include "engines/whisper/LogMelSpectrogram.hpp"
#include "engines/whisper/TextDecoder.hpp"
#include "engines/whisper/WhisperDecoding.hpp"
#include "engines/whisper/WhisperModel.hpp"

namespace {

namespace fs = std::filesystem;
namespace whisper = lark::engines::whisper;
using lark::engines::ComputePool;
using lark::engines::MatmulPrecision;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The fastest seconds of run() over at least `budget` seconds and 3 calls, after one warm-up: the
// limits take their best as the engine's figures do (bestSeconds), so noise favours neither.
template <class Run>
double fastestSeconds(Run&& run, double budget) {
    run();
    double best = 1e300, total = 0;
    for (int calls = 0; total < budget || calls < 3; ++calls) {
        const auto start = Clock::now();
        run();
        const double s = since(start);
        best = std::min(best, s);
        total += s;
    }
    return best;
}

// The best seconds of `runs` calls of run() (the machine's noise only ever adds time).
template <class Run>
double bestSeconds(Run&& run, int runs) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, since(start));
    }
    return best;
}

// The process's resident memory in GB (10^9 bytes, the goal's unit).
double residentGigabytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb * 1024.0 / 1e9;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// The resident memory of a process that does what the application's speech engine does, and
// nothing else: it loads the model, encodes a window, takes its keys and values and decodes 16
// tokens. The benchmark runs it as a fresh process of its own (this program again, with
// LARK_WHISPER_RESIDENT_PROBE naming the folder), since its own figures leave memory behind.
constexpr const char* kResidentProbe = "LARK_WHISPER_RESIDENT_PROBE";

void BM_WhisperResidentProbe(benchmark::State& state) {
    for (auto _ : state) {
        const char* threads = std::getenv("LARK_WHISPER_RESIDENT_THREADS");
        ComputePool pool(threads ? unsigned(std::atoi(threads)) : ComputePool::hardwareThreads());
        auto model = whisper::WhisperModel::load(std::getenv(kResidentProbe), pool);
        std::vector<float> samples(16000 * 30);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.01f * float(i));
        const auto mel = whisper::logMelSpectrogram(*model, samples, pool);
        lark::engines::StopFlag stop;
        whisper::AudioEncoder encoder(*model, pool);
        whisper::TextDecoder decoder(*model, pool);
        decoder.listen(encoder.forward(mel, stop));
        for (int i = 0; i < 16; ++i) decoder.next(50258 + (i == 0 ? 0 : 1));
        std::printf("resident %.4f\n", residentGigabytes());
        std::fflush(stdout);
        std::_Exit(0);
    }
}
// Registered only in the probe's own process.
[[maybe_unused]] const bool residentProbe =
    std::getenv(kResidentProbe) &&
    benchmark::RegisterBenchmark("WhisperResidentProbe", BM_WhisperResidentProbe)->Iterations(1) != nullptr;

// Resident GB of the probe above with `threads` compute threads, or 0 where it failed.
double probeResidentGigabytes(const fs::path& folder, unsigned threads) {
    std::vector<std::string> environment{std::string(kResidentProbe) + "=" + folder.string(),
                                         "LARK_WHISPER_RESIDENT_THREADS=" + std::to_string(threads)};
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    char program[] = "/proc/self/exe", filter[] = "--benchmark_filter=WhisperResidentProbe";
    char* argv[] = {program, filter, nullptr};
    int out[2];
    if (pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);  // its logs again
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    double gb = 0;
    if (FILE* from = fdopen(out[0], "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, from))
            if (std::sscanf(line, "resident %lf", &gb) == 1) break;
        std::fclose(from);
    } else {
        close(out[0]);
    }
    if (spawned == 0) waitpid(child, nullptr, 0);
    return spawned == 0 ? gb : 0;
}

fs::path benchModel() {
    if (const char* given = std::getenv("LARK_WHISPER_BENCH_MODEL")) return given;
    static const fs::path written = [] {
        const auto folder = fs::temp_directory_path() / ("lark-whisper-bench-" + std::to_string(getpid()));
        fs::create_directories(folder);
        const fs::path script = LARK_WHISPER_WRITER;
        const pid_t child = fork();
        if (child == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), "write", folder.c_str(), "--geometry", "turbo",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "writing the bench model with %s failed\n", script.c_str());
            std::exit(1);
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("lark-whisper-bench-" + std::to_string(getpid())), ec);
        });
        return folder;
    }();
    return written;
}

std::vector<unsigned> threadCounts() {
    std::vector<unsigned> counts;
    if (const char* given = std::getenv("LARK_WHISPER_BENCH_THREADS")) {
        std::stringstream list(given);
        std::string item;
        while (std::getline(list, item, ','))
            if (const int n = std::atoi(item.c_str()); n > 0) counts.push_back(unsigned(n));
    }
    if (counts.empty()) counts = {ComputePool::hardwareThreads(), std::min(2u, ComputePool::hardwareThreads())};
    return counts;
}

// ---- the machine's and the library's limits ---------------------------------------------------

// GB/s of a streaming read of 1 GiB on every thread of the pool (bench/StreamingRead.hpp).
double readBandwidth(ComputePool& pool) {
    const std::size_t bytes = std::size_t(1) << 30;
    std::unique_ptr<std::byte[], decltype(&std::free)> data(static_cast<std::byte*>(std::aligned_alloc(64, bytes)),
                                                            &std::free);
    pool.parallelFor(bytes >> 18, 1, [&](std::size_t begin, std::size_t end) {
        std::fill(data.get() + (begin << 18), data.get() + (end << 18), std::byte{1});
    });
    return lark::bench::streamingRead(pool, data.get(), bytes) / 1e9;
}

dnnl::memory::data_type libraryType(MatmulPrecision p) {
    return p == MatmulPrecision::BF16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32;
}

// GFLOP/s of oneDNN's matmul on `threads` OpenMP threads of its own: batch × [m, k] · [k, n],
// weights in the format the primitive asks for, reordered once (outside the timing). Runs on a
// thread of its own so that no engine thread's OpenMP setting changes.
double libraryMatmul(unsigned threads, MatmulPrecision precision, long batch, long m, long k, long n) {
    double rate = 0;
    std::thread measure([&] {
        using dnnl::memory;
        omp_set_num_threads(int(threads));
        dnnl::engine engine(dnnl::engine::kind::cpu, 0);
        dnnl::stream stream(engine);
        const auto type = libraryType(precision);
        const memory::desc a({batch, m, k}, type, memory::format_tag::abc);
        const memory::desc b({batch, k, n}, type, memory::format_tag::any);
        const memory::desc c({batch, m, n}, memory::data_type::f32, memory::format_tag::abc);
        const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), engine);
        memory am(a, engine), bm(pd.weights_desc(), engine), cm(c, engine);
        memory plain(memory::desc({batch, k, n}, type, memory::format_tag::abc), engine);
        std::fill_n(static_cast<char*>(am.get_data_handle()), a.get_size(), 0x3c);
        std::fill_n(static_cast<char*>(plain.get_data_handle()), plain.get_desc().get_size(), 0x3c);
        dnnl::reorder(plain, bm).execute(stream, plain, bm);
        const dnnl::matmul product(pd);
        const double s = fastestSeconds(
            [&] {
                product.execute(stream, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
                stream.wait();
            },
            0.6);
        rate = 2.0 * double(batch) * double(m) * double(k) * double(n) / s / 1e9;
    });
    measure.join();
    return rate;
}

// GFLOP/s of oneDNN's matmul run in tiles on the pool, one library thread each: the best of
// several tilings, found here (not the engine's choice). Whole-row tiles read the weights in the
// format the primitive asks for; where that is a plain layout (the gemm path, which packs its
// operands itself and writes any output stride) tiles of some columns of every shape tried too.
double tiledMatmul(ComputePool& pool, MatmulPrecision precision, long m, long k, long n) {
    using dnnl::memory;
    const auto type = libraryType(precision);
    const unsigned threads = pool.threads();
    std::vector<std::pair<long, long>> tilings{{((m + threads - 1) / threads + 7) / 8 * 8, n}};
    lark::engines::onednn::useOneLibraryThread();
    dnnl::engine& engine = lark::engines::onednn::cpuEngine();
    const memory::desc plain({k, n}, type, memory::dims{1, k});
    const memory::desc chosen =
        dnnl::matmul::primitive_desc(dnnl::matmul::desc(memory::desc({128, k}, type, memory::format_tag::ab),
                                                        memory::desc({k, n}, type, memory::format_tag::any),
                                                        memory::desc({128, n}, memory::data_type::f32,
                                                                     memory::format_tag::ab)),
                                     engine)
            .weights_desc();
    const bool panels = chosen == memory::desc({k, n}, type, memory::format_tag::ab);
    if (panels)
        for (const auto& tile : {std::pair<long, long>{128, 640}, {104, 640}, {152, 320}, {200, 640}, {256, 512}})
            if (tile.second < n) tilings.push_back(tile);
    memory weights(panels ? plain : chosen, engine);
    std::fill_n(static_cast<char*>(weights.get_data_handle()), weights.get_desc().get_size(), 0x3c);
    std::vector<char> a(std::size_t(m * k) * 4, 0x3c);
    std::vector<float> c(std::size_t(m * n));
    double best = 0;
    for (const auto& [rows, columns] : tilings) {
        const long rowBlocks = (m + rows - 1) / rows, columnBlocks = (n + columns - 1) / columns;
        std::mutex mutex;
        struct Product {
            dnnl::matmul::primitive_desc pd;
            dnnl::matmul primitive;
        };
        std::map<std::pair<long, long>, Product> products;  // by the tile's size
        const auto product = [&](long r, long cols) {
            std::lock_guard lock(mutex);
            auto found = products.find({r, cols});
            if (found == products.end()) {
                const memory::desc w = cols == n ? weights.get_desc() : memory::desc({k, cols}, type, memory::dims{1, k});
                const dnnl::matmul::primitive_desc pd(
                    dnnl::matmul::desc(memory::desc({r, k}, type, memory::dims{k, 1}), w,
                                       memory::desc({r, cols}, memory::data_type::f32, memory::dims{n, 1})),
                    engine);
                found = products.emplace(std::pair{r, cols}, Product{pd, dnnl::matmul(pd)}).first;
            }
            return &found->second;
        };
        const std::size_t element = type == memory::data_type::bf16 ? 2 : 4;
        const double seconds = fastestSeconds(
            [&] {
                pool.parallelFor(std::size_t(rowBlocks * columnBlocks), 1, [&](std::size_t begin, std::size_t end) {
                    lark::engines::onednn::useOneLibraryThread();
                    for (std::size_t t = begin; t < end; ++t) {
                        const long i0 = long(t) % rowBlocks * rows, j0 = long(t) / rowBlocks * columns;
                        const long r = std::min(rows, m - i0), cols = std::min(columns, n - j0);
                        const Product* p = product(r, cols);
                        const auto& pd = p->pd;
                        memory am(pd.src_desc(), engine, a.data() + std::size_t(i0 * k) * element);
                        memory wm = cols == n ? weights
                                              : memory(pd.weights_desc(), engine,
                                                       static_cast<char*>(weights.get_data_handle()) +
                                                           std::size_t(j0 * k) * element);
                        memory cm(pd.dst_desc(), engine, c.data() + i0 * n + j0);
                        p->primitive.execute(lark::engines::onednn::threadStream(),
                                  {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, wm}, {DNNL_ARG_DST, cm}});
                    }
                });
            },
            0.4);
        best = std::max(best, 2.0 * double(m) * double(k) * double(n) / seconds / 1e9);
    }
    return best;
}

// Where a full pass's time goes: one layer's operations at 1500 positions, each timed on its
// own (best of 5) on the first layer's weights and times the layers, in the precisions the
// encoder runs them in (bf16 activations and attention where it has them).
void encoderStages(const whisper::WhisperModel& model, ComputePool& pool) {
    namespace engines = lark::engines;
    const auto& g = model.geometry();
    const auto& layer = model.encoder().layers.front();
    const auto& prepared = model.prepared().encoder.front();
    const std::size_t t = whisper::WhisperGeometry::encoderPositions, d = std::size_t(g.width),
                      f = std::size_t(g.ffnWidth);
    const bool bf16 = prepared.fc1.precision() == MatmulPrecision::BF16;
    const bool bf16Attention = bf16 && engines::bf16AttentionVectorised();
    const engines::AttentionShape shape{.heads = std::size_t(g.heads), .headWidth = d / std::size_t(g.heads),
                                        .queries = t, .keys = t, .scale = layer.attention.scale};
    std::vector<float> x(t * d, 0.1f), normed(t * d), qkv(t * 3 * d), keys(d * engines::keyStride(t)), attended(t * d),
        hidden(t * f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * float(i));
    std::vector<std::uint16_t> normed16(t * d), qkv16(t * 3 * d), attended16(t * d), hidden16(t * f);
    std::vector<std::uint32_t> keys16(engines::packedBf16Words(shape)), values16(keys16.size());
    const auto norm = [&] {
        if (bf16)
            engines::layerNormRowsBf16(pool, t, x.data(), d, normed16.data(), d, d, layer.attentionNorm.gamma.data(),
                                       layer.attentionNorm.beta.data(), 1e-5f);
        else
            engines::layerNormRows(pool, t, x.data(), d, normed.data(), d, d, layer.attentionNorm.gamma.data(),
                                   layer.attentionNorm.beta.data(), 1e-5f);
    };
    // n = d: into the residual stream (out, fc2); else Q, K, V or fc1's GELU.
    const auto product = [&](const engines::PreparedMatmul& w, std::size_t k, std::size_t n, bool gelu) {
        const engines::MatmulEpilogue epilogue{.gelu = gelu, .accumulate = n == d};
        if (!bf16) {
            w.apply(pool, t, k == d ? normed.data() : hidden.data(), k, n == d ? x.data() : n == f ? hidden.data() : qkv.data(),
                    n, epilogue);
        } else if (n == d || (n == 3 * d && !bf16Attention)) {
            w.apply(pool, t, k == d ? normed16.data() : hidden16.data(), k, n == d ? x.data() : qkv.data(), n, epilogue);
        } else {
            w.apply(pool, t, normed16.data(), k, n == f ? hidden16.data() : qkv16.data(), n, {.gelu = gelu});
        }
    };
    norm();
    product(prepared.queryKeyValue, d, 3 * d, false);
    struct Stage {
        const char* name;
        std::function<void()> run;
    };
    const Stage stages[] = {
        {"layer norms (2)", [&] { norm(), norm(); }},
        {"Q, K, V product", [&] { product(prepared.queryKeyValue, d, 3 * d, false); }},
        {"keys (and values) laid out",
         [&] {
             if (bf16Attention) {
                 engines::packKeysBf16(pool, qkv16.data() + d, 3 * d, shape, keys16.data());
                 engines::packValuesBf16(pool, qkv16.data() + 2 * d, 3 * d, shape, values16.data());
             } else {
                 engines::transposeKeys(pool, qkv.data() + d, 3 * d, shape, keys.data());
             }
         }},
        {bf16Attention ? "attention (bf16)" : "attention (fp32)",
         [&] {
             if (bf16Attention)
                 engines::attentionBf16(pool, shape, qkv16.data(), 3 * d, keys16.data(), values16.data(),
                                        attended16.data(), d);
             else
                 engines::attention(pool, shape, qkv.data(), 3 * d, keys.data(), qkv.data() + 2 * d, 3 * d,
                                    attended.data(), d);
         }},
        {"out product", [&] { product(prepared.out, d, d, false); }},
        {"fc1 (GELU)", [&] { product(prepared.fc1, d, f, true); }},
        {"fc2", [&] { product(prepared.fc2, f, d, false); }},
    };
    std::printf("  encoder stages, x %d layers:", g.encoderLayers);
    double total = 0;
    for (const Stage& stage : stages) {
        const double s = bestSeconds(stage.run, 5) * g.encoderLayers;
        total += s;
        std::printf("%s %s %.3f s", &stage == stages ? "" : ",", stage.name, s);
    }
    std::printf("; sum %.3f s\n", total);
}

// Where a pass's time goes, as the encoder times its own parts in a full pass (the best of
// `passes` timed passes, by their total): the convolutions and the positional add, each layer
// operation summed over the layers, the final norm, and what the parts leave out (the stop
// checks, the hand-offs between them). Each product and the attention beside its share of the
// bound (its FLOPs at the library's rate for its shape, as the bound counts them).
struct PartBounds {
    double square = 0, fc1 = 0, fc2 = 0, scores = 0, values = 0;  // GFLOP/s
};

void encoderParts(whisper::AudioEncoder& encoder, const whisper::LogMel& mel, const whisper::WhisperGeometry& g,
                  const PartBounds& rates, int passes) {
    using Part = whisper::EncoderPart;
    const lark::engines::StopFlag stop;
    whisper::EncoderTimes best;
    double bestTotal = 1e300;
    for (int i = 0; i < passes; ++i) {
        whisper::EncoderTimes times;
        encoder.time(&times);
        const auto start = Clock::now();
        encoder.forward(mel, stop);
        const double s = since(start);
        encoder.time(nullptr);
        if (s < bestTotal) bestTotal = s, best = times;
    }
    const double t = 1500, d = g.width, f = g.ffnWidth, layers = g.encoderLayers;
    const double attention = layers * 2 * t * t * d;  // each of QK^T and PV
    // Seconds at the bound's rates, 0 where the bound counts nothing.
    const double bounds[] = {2 * 3000 * d * 128 * 3 / (rates.square * 1e9),
                             2 * t * d * d * 3 / (rates.square * 1e9),
                             0,
                             0,
                             layers * 3 * 2 * t * d * d / (rates.square * 1e9),
                             0,
                             attention / (rates.scores * 1e9) + attention / (rates.values * 1e9),
                             layers * 2 * t * d * d / (rates.square * 1e9),
                             layers * 2 * t * d * f / (rates.fc1 * 1e9),
                             layers * 2 * t * d * f / (rates.fc2 * 1e9),
                             0};
    const char* names[] = {"conv1 (GELU)", "conv2 (GELU)", "positions", "layer norms", "Q, K, V", "keys laid out",
                           "attention", "out", "fc1 (GELU)", "fc2", "final norm"};
    static_assert(std::size(names) == std::size_t(Part::Count) && std::size(bounds) == std::size(names));
    std::printf("  encoder parts in a timed pass of %.3f s (x its bound):", bestTotal);
    double sum = 0;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        sum += best.seconds[i];
        std::printf("%s %s %.4f", i == 0 ? "" : ",", names[i], best.seconds[i]);
        if (bounds[i] > 0) std::printf(" (%.2f)", best.seconds[i] / bounds[i]);
    }
    std::printf("; outside the parts %.4f s\n", bestTotal - sum);
}

// A token's seconds, three ways, each the best of `rounds` (the machine's noise only ever adds
// time), the three taken in turn in every round so that they come from the same stretch of the
// run: a round of 32 tokens after the four start tokens (the decoder restarted before each, so
// every round feeds the same tokens at the same positions); the same with the decoder timing its
// parts (their seconds from the best such round); a window of the decoding loop (greedy, the
// language forced, 32 tokens sampled: the rules and the greedy step over the logits included),
// over the tokens it fed.
struct TokenSeconds {
    double plain = 1e300, timed = 1e300, loop = 1e300;
    whisper::DecoderTimes parts;  // a token's, in the best timed round
};

TokenSeconds tokenSeconds(whisper::TextDecoder& decoder, int rounds) {
    constexpr int tokens = 32;
    whisper::DecodingOptions options;
    options.language = "en";
    options.sampleLength = tokens;
    const lark::engines::StopFlag stop;
    TokenSeconds best;
    for (int r = 0; r < rounds; ++r) {
        for (const bool timed : {false, true}) {
            decoder.restart();
            for (const int token : {50258, 50259, 50360, 50364}) decoder.next(token);
            whisper::DecoderTimes round;
            decoder.time(timed ? &round : nullptr);
            const auto start = Clock::now();
            for (int i = 0; i < tokens; ++i) decoder.next(100 + i);
            const double s = since(start) / tokens;
            decoder.time(nullptr);
            if (!timed) {
                best.plain = std::min(best.plain, s);
            } else if (s < best.timed) {
                best.timed = s;
                for (double& part : round.seconds) part /= tokens;
                best.parts = round;
            }
        }
        const auto start = Clock::now();
        whisper::decodeWindow(decoder, options, [](std::span<const int>) { return std::string(); }, stop);
        best.loop = std::min(best.loop, since(start) / decoder.position());
    }
    return best;
}

// Where a token's time goes: the decoder's own timing of each part (tokenSeconds' best timed
// round), each part's bytes read at the rate it reached beside the streaming read (the row
// kernels and the self-attention over the short cache read next to nothing).
void decoderParts(const TokenSeconds& token, const whisper::WhisperGeometry& g, double crossBytes,
                  double bandwidth) {
    using Part = whisper::DecoderPart;
    const whisper::DecoderTimes& times = token.parts;
    const double d = g.width, f = g.ffnWidth, layers = g.decoderLayers, square = layers * 2 * d * d;
    struct Row {
        Part part;
        const char* name;
        double bytes;
    };
    const Row rows[] = {
        {Part::QueryKeyValue, "Q, K, V", 3 * square},
        {Part::SelfAttention, "self-attention", 0},
        {Part::SelfOut, "self out", square},
        {Part::CrossQuery, "cross query", square},
        {Part::CrossAttention, "cross-attention", crossBytes * layers * 2 * 1500 * d},
        {Part::CrossOut, "cross out", square},
        {Part::Fc1, "fc1", layers * 2 * d * f},
        {Part::Fc2, "fc2", layers * 2 * d * f},
        {Part::Logits, "logits", 2 * 51866 * d},
        {Part::Rows, "row kernels", 0},
    };
    double total = 0;
    for (const double s : times.seconds) total += s;
    std::printf("  decoder token parts (x %d layers; streaming read %.1f GB/s), %.3f ms in all (%.3f ms a token"
                " in that round):\n",
                g.decoderLayers, bandwidth, total * 1e3, token.timed * 1e3);
    for (const Row& row : rows) {
        const double s = times.seconds[std::size_t(row.part)];
        std::printf("    %-16s %7.3f ms", row.name, s * 1e3);
        if (row.bytes > 0)
            std::printf("  %6.1f MB at %6.1f GB/s = %.2f x its floor", row.bytes / 1e6, row.bytes / s / 1e9,
                        s / (row.bytes / (bandwidth * 1e9)));
        std::printf("\n");
    }
}

void BM_WhisperTurbo(benchmark::State& state) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes (a run takes minutes)
    const auto folder = benchModel();
    const auto& cpu = lark::engines::cpuFeatures();
    std::printf("\nISA: kernel path %s (AVX2+FMA+F16C %s, AVX-512 %s, AVX512-VNNI %s, AVX512-BF16 %s, AVX-VNNI %s)\n",
                std::string(lark::engines::kernelPathName(lark::engines::kernelPath())).c_str(),
                cpu.avx2 ? "yes" : "no", cpu.avx512 ? "yes" : "no", cpu.avx512Vnni ? "yes" : "no",
                cpu.avx512Bf16 ? "yes" : "no", cpu.avxVnni ? "yes" : "no");
    const MatmulPrecision precision = lark::engines::matmulPrecision();
    std::printf("matmul path: prepared weights in %s%s\n",
                std::string(lark::engines::matmulPrecisionName(precision)).c_str(),
                lark::engines::bf16MatmulAvailable() ? "" : " (oneDNN has no bf16 matmul on this CPU)");
    for (auto _ : state) {
        for (const unsigned threads : threadCounts()) {
            ComputePool pool(threads);
            {  // the page cache holds the files after one load
                const auto warm = whisper::WhisperModel::load(folder, pool);
                benchmark::DoNotOptimize(warm.get());
            }
            auto start = Clock::now();
            auto model = whisper::WhisperModel::load(folder, pool);
            const double load = since(start);
            const auto& g = model->geometry();
            const double d = g.width, t = 1500, f = g.ffnWidth, layers = g.encoderLayers;

            // The bound: the encoder's products at the best matmul rate of the library.
            struct Shape {
                const char* name;
                long m, k, n;
                double flops;  // of the encoder's products this shape stands for
            };
            const Shape shapes[] = {
                {"1500 x 1280 x 1280 (Q, K, V, out, convs)", 1500, long(d), long(d),
                 layers * 4 * 2 * t * d * d + 2 * 3000 * d * 128 * 3 + 2 * t * d * d * 3},
                {"1500 x 1280 x 5120 (fc1)", 1500, long(d), long(f), layers * 2 * t * d * f},
                {"1500 x 5120 x 1280 (fc2)", 1500, long(f), long(d), layers * 2 * t * d * f},
            };
            std::printf("\nWhisper turbo geometry, %u compute threads (d %d, %d + %d layers, FFN %d, %d heads)\n",
                        threads, g.width, g.encoderLayers, g.decoderLayers, g.ffnWidth, g.heads);
            double boundSeconds = 0;
            PartBounds partRates;
            for (const Shape& s : shapes) {
                const double library = libraryMatmul(threads, precision, 1, s.m, s.k, s.n);
                const double tiled = tiledMatmul(pool, precision, s.m, s.k, s.n);
                const double best = std::max(library, tiled);
                (&s == shapes ? partRates.square : &s == shapes + 1 ? partRates.fc1 : partRates.fc2) = best;
                boundSeconds += s.flops / (best * 1e9);
                std::printf("  oneDNN matmul %-42s %7.1f GFLOP/s (own threads %.1f, in pool tiles %.1f)\n", s.name,
                            best, library, tiled);
            }
            const double heads = g.heads, hw = d / heads;
            const double scores = libraryMatmul(threads, precision, long(heads), 1500, long(hw), 1500);
            const double values = libraryMatmul(threads, precision, long(heads), 1500, 1500, long(hw));
            partRates.scores = scores;
            partRates.values = values;
            const double attentionFlops = layers * 2 * 2 * t * t * d;
            boundSeconds += attentionFlops / 2 / (scores * 1e9) + attentionFlops / 2 / (values * 1e9);
            std::printf("  oneDNN head-major attention products (QK^T, PV)          %7.1f, %.1f GFLOP/s\n", scores,
                        values);
            const double totalFlops = shapes[0].flops + shapes[1].flops + shapes[2].flops + attentionFlops;

            std::vector<float> samples(16000 * 30);
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.01f * float(i));
            start = Clock::now();
            const auto mel = whisper::logMelSpectrogram(*model, samples, pool);
            const double melTime = since(start);

            lark::engines::StopFlag stop;
            whisper::AudioEncoder encoder(*model, pool);
            // (the best over several passes, as the bound's products take theirs: best of two
            // passes against the best of dozens of products counted the host's noise against the
            // engine)
            const double encode = fastestSeconds([&] { encoder.forward(mel, stop); }, 8.0);
            std::printf("  encoder per 30-s window                 %8.3f s    bound %.2f TFLOP in %.3f s: ratio %.2f"
                        " (goal <= 1.15)\n",
                        encode, totalFlops / 1e12, boundSeconds, encode / boundSeconds);
            encoderStages(*model, pool);
            encoderParts(encoder, mel, g, partRates, 2);
            for (const double seconds : {2.0, 5.0, 10.0}) {
                const std::size_t positions = whisper::livePositions(std::size_t(seconds * 16000));
                const double live = fastestSeconds([&] { encoder.forward(mel, stop, positions); }, 2.0);
                std::printf("  live-pass encoder, %4.1f s of audio      %8.3f s    %zu positions; %.2f x the window%s\n",
                            seconds, live, positions, live / encode, seconds == 5.0 ? " (goal <= 0.25)" : "");
            }
            std::printf("  log-mel per window                      %8.3f s\n", melTime);

            whisper::TextDecoder decoder(*model, pool);
            const auto& encoded = encoder.forward(mel, stop);
            start = Clock::now();
            decoder.listen(encoded);
            const double cross = since(start);
            const TokenSeconds token = tokenSeconds(decoder, 5);
            const double perToken = token.plain, loopToken = token.loop;
            const double bandwidth = readBandwidth(pool);
            // Bytes one token reads: every fp16 decoder weight, the tied logits matrix, the
            // cross-attention keys and values of the window (bf16 with bf16 weights on
            // AVX512-BF16, else binary16).
            const double crossBytes = 2.0;
            const double decoderBytes = 2.0 * (g.decoderLayers * (6 * d * d + 2 * d * f) + 51866 * d) +
                                        crossBytes * g.decoderLayers * 2 * t * d;
            const double floor = decoderBytes / (bandwidth * 1e9);
            std::printf("  cross-attention keys and values         %8.3f s\n", cross);
            std::printf("  decoder per token                       %8.2f ms   floor %.0f MB at %.1f GB/s = %.2f ms:"
                        " ratio %.2f (goal <= 1.3)\n",
                        perToken * 1e3, decoderBytes / 1e6, bandwidth, floor * 1e3, perToken / floor);
            std::printf("  decoding loop per token                 %8.2f ms   (greedy step and rules included): ratio %.2f\n",
                        loopToken * 1e3, loopToken / floor);
            decoderParts(token, g, crossBytes, bandwidth);

            double stopLatency = 0;
            {
                lark::engines::StopFlag stopping;
                Clock::time_point asked;
                std::thread stopper([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::lround(encode * 400)));
                    asked = Clock::now();
                    stopping.set();
                });
                try {
                    encoder.forward(mel, stopping);
                } catch (const lark::engines::Stopped&) {
                }
                stopLatency = since(asked);
                stopper.join();
            }
            const double rss = probeResidentGigabytes(folder, threads);
            std::printf("  stop latency in the encoder             %8.1f ms   goal: within one layer (%.0f ms)\n",
                        stopLatency * 1e3, encode / layers * 1e3);
            std::printf("  load (files in the page cache)          %8.3f s    goal <= 1 s\n", load);
            std::printf("  resident memory                         %8.2f GB   goal <= 3.5 GB (prepared %s weights"
                        " %.2f GB)\n",
                        rss, std::string(lark::engines::matmulPrecisionName(precision)).c_str(),
                        double(model->prepared().bytes) / 1e9);
            const std::string suffix = "_" + std::to_string(threads) + "t";
            state.counters["encoder_s" + suffix] = encode;
            state.counters["bound_ratio" + suffix] = encode / boundSeconds;
            state.counters["token_ms" + suffix] = perToken * 1e3;
            state.counters["load_s" + suffix] = load;
            state.counters["rss_GB" + suffix] = rss;
        }
    }
}
BENCHMARK(BM_WhisperTurbo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
