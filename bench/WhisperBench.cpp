// The Whisper engine at the real turbo geometry (random fp16 weights at the real sizes, written by
// tests/engines/whisper/tiny_whisper.py into a temporary folder, or the folder named by
// LARK_WHISPER_BENCH_MODEL): load time with the files in the page cache, encoder time per
// 30-second window, decoder time per token, the stop latency and the resident memory, each
// printed beside the limit it is held against, measured in the same run (the GEMM throughput of
// the encoder's own products, the streaming read bandwidth).
//
//   lark_bench --benchmark_filter=Whisper          (LARK_WHISPER_BENCH_THREADS: compute threads)

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/Gemm.hpp"
#include "engines/whisper/AudioEncoder.hpp"
#include "engines/whisper/LogMelSpectrogram.hpp"
#include "engines/whisper/TextDecoder.hpp"
#include "engines/whisper/WhisperModel.hpp"

namespace {

namespace fs = std::filesystem;
namespace whisper = lark::engines::whisper;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double residentGigabytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / (1024.0 * 1024.0);
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// The turbo-geometry model folder, written once per run when none is given.
fs::path benchModel() {
    if (const char* given = std::getenv("LARK_WHISPER_BENCH_MODEL")) return given;
    static const fs::path written = [] {
        const auto folder = fs::temp_directory_path() / ("lark-whisper-bench-" + std::to_string(getpid()));
        fs::create_directories(folder);
        const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "tests/engines/whisper/tiny_whisper.py";
        const pid_t child = fork();
        if (child == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), "write", folder.c_str(), "--geometry", "turbo",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "writing the bench model failed\n");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("lark-whisper-bench-" + std::to_string(getpid())), ec);
        });
        return folder;
    }();
    return written;
}

unsigned threads() {
    if (const char* n = std::getenv("LARK_WHISPER_BENCH_THREADS")) return static_cast<unsigned>(std::atoi(n));
    return lark::engines::ComputePool::hardwareThreads();
}

// GFLOP/s of the engine's GEMM on the encoder's commonest product: [1500 x 1280] · [1280 x 1280]ᵀ, fp16 weights.
double gemmThroughput(lark::engines::ComputePool& pool) {
    const std::size_t m = 1500, n = 1280, k = 1280;
    std::vector<float> a(m * k, 0.01f), c(m * n);
    std::vector<std::uint16_t> w(n * k, 0x2e66);  // 0.1 in fp16
    const lark::engines::TensorView weight(w.data(), lark::engines::DType::F16, {n, k});
    lark::engines::gemm(pool, m, a.data(), k, weight, c.data(), n);  // warm
    const auto start = Clock::now();
    int runs = 0;
    while (since(start) < 1.0 || runs < 2) {
        lark::engines::gemm(pool, m, a.data(), k, weight, c.data(), n);
        ++runs;
    }
    return 2.0 * m * n * k * runs / since(start) / 1e9;
}

// GB/s of a streaming read over 1 GB on the pool's threads.
double readBandwidth(lark::engines::ComputePool& pool) {
    std::vector<float> data(256u << 20, 1.0f);
    std::vector<double> sums(pool.threads() * 64);
    const auto start = Clock::now();
    int runs = 0;
    while (since(start) < 1.0 || runs < 2) {
        pool.parallelFor(data.size() / 4096, 64, [&](std::size_t begin, std::size_t end) {
            float s = 0;
            for (std::size_t i = begin * 4096; i < end * 4096; ++i) s += data[i];
            sums[begin % sums.size()] += s;
        });
        ++runs;
    }
    benchmark::DoNotOptimize(sums.data());
    return double(data.size()) * sizeof(float) * runs / since(start) / 1e9;
}

void BM_WhisperTurbo(benchmark::State& state) {
    const auto folder = benchModel();
    lark::engines::ComputePool pool(threads());
    for (auto _ : state) {
        {  // the page cache holds the files after one load
            const auto warm = whisper::WhisperModel::load(folder);
            benchmark::DoNotOptimize(warm.get());
        }
        auto start = Clock::now();
        const auto model = whisper::WhisperModel::load(folder);
        const double load = since(start);
        const auto& g = model->geometry();

        std::vector<float> samples(16000 * 30);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.01f * float(i));
        start = Clock::now();
        const auto mel = whisper::logMelSpectrogram(model->mel(), samples, pool);
        const double melTime = since(start);

        lark::engines::StopFlag stop;
        const whisper::AudioEncoder encoder(*model, pool);
        start = Clock::now();
        const auto encoded = encoder.forward(mel, stop);
        const double encode = since(start);

        whisper::TextDecoder decoder(*model, pool);
        start = Clock::now();
        decoder.listen(encoded);
        const double cross = since(start);
        for (const int t : {50258, 50259, 50360, 50364}) decoder.next(t);
        const int tokens = 32;
        start = Clock::now();
        for (int i = 0; i < tokens; ++i) decoder.next(100 + i);
        const double perToken = since(start) / tokens;

        // The stop latency: the flag set while the encoder runs, then the time until it ends.
        double stopLatency = 0;
        {
            lark::engines::StopFlag stopping;
            Clock::time_point asked;
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
        const double rss = residentGigabytes();

        const double gemm = gemmThroughput(pool);
        const double bandwidth = readBandwidth(pool);
        const double d = g.width, t = 1500, f = g.ffnWidth;
        const double encoderFlops = g.encoderLayers * (4 * 2 * t * d * d + 2 * 2 * t * t * d + 2 * 2 * t * d * f) +
                                    2 * 3000 * d * 128 * 3 + 2 * t * d * d * 3;
        const double decoderBytes =
            2.0 * (g.decoderLayers * (8 * d * d + 2 * d * f) + 51866 * d) + 4.0 * g.decoderLayers * 2 * 1500 * d;

        std::printf("\nWhisper turbo geometry, %u compute threads (d %d, %d + %d layers, FFN %d)\n", pool.threads(),
                    g.width, g.encoderLayers, g.decoderLayers, g.ffnWidth);
        std::printf("  GEMM throughput (fp16 weights, fp32 maths)  %8.1f GFLOP/s\n", gemm);
        std::printf("  streaming read bandwidth                    %8.1f GB/s\n", bandwidth);
        std::printf("  load (files in the page cache)              %8.3f s    goal <= 1 s\n", load);
        std::printf("  log-mel per window                          %8.3f s\n", melTime);
        std::printf("  encoder per 30-s window                     %8.3f s    limit 1.15 x %.2f TFLOP / GEMM = %.3f s;"
                    " goal 1.6 s at 8 threads\n",
                    encode, encoderFlops / 1e12, 1.15 * encoderFlops / (gemm * 1e9));
        std::printf("  cross-attention keys and values per window  %8.3f s\n", cross);
        std::printf("  decoder per token                           %8.2f ms   bandwidth floor %.2f ms; goal <= 5 ms\n",
                    perToken * 1e3, decoderBytes / (bandwidth * 1e9) * 1e3);
        std::printf("  stop latency in the encoder                 %8.1f ms   goal <= 100 ms\n", stopLatency * 1e3);
        std::printf("  resident memory                             %8.2f GB   goal <= 2.2 GB\n", rss);
        state.counters["encoder_s"] = encode;
        state.counters["token_ms"] = perToken * 1e3;
        state.counters["load_s"] = load;
        state.counters["rss_GB"] = rss;
        state.counters["gemm_GFLOPs"] = gemm;
    }
}
BENCHMARK(BM_WhisperTurbo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
