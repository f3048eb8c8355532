// The Qwen3 runtime at the real size: a Qwen3-4B-geometry model with random 4-bit weights
// (2.26 GB, written by tests/engines/qwen/tiny_qwen.py --geometry 4b into a temporary folder),
// timed beside the streaming read bandwidth of the same machine in the same run.
//
// Decoding reads every weight once per token, so its limit is bandwidth ÷ bytes per token; the
// goals: decode ≥ 80 % of that limit, prefill ≥ 250 tokens/s, loading ≤ 1 s with the file in
// the page cache, resident memory ≤ 3.0 GB with a 4096-token cache.
//
// Run: build-release/lark_qwen_bench [--folder DIR] [--threads 8,2]
// (an existing DIR is reused; without --folder the model is written and removed again).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "engines/compute/ComputePool.hpp"
#include "engines/qwen/Generator.hpp"
#include "engines/qwen/QwenModel.hpp"

using namespace lark::engines;
using namespace lark::engines::qwen;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

template <class Run>
double median(int times, Run&& run) {
    std::vector<double> t;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        run();
        t.push_back(seconds(start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Reads every byte of the mapped weights file once, on the pool's threads: the streaming read
// bandwidth over the same pages the decoding reads. Returns bytes per second.
double readBandwidth(ComputePool& pool, const SafetensorsFile& file) {
    const auto bytes = file.file().bytes(0, file.file().size(), "the weights");
    constexpr std::size_t chunk = 1 << 20;
    const std::size_t chunks = bytes.size() / chunk;
    std::vector<std::uint64_t> sums(chunks);
    auto pass = [&] {
        pool.parallelFor(chunks, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                std::uint64_t s[4] = {0, 0, 0, 0};
                const auto* p = bytes.data() + c * chunk;
                for (std::size_t i = 0; i < chunk; i += 32) {
                    for (int k = 0; k < 4; ++k) {
                        std::uint64_t v;
                        std::memcpy(&v, p + i + 8 * k, 8);
                        s[k] += v;
                    }
                }
                sums[c] = s[0] ^ s[1] ^ s[2] ^ s[3];
            }
        });
    };
    pass();  // into the page cache and the page tables
    const double t = median(5, pass);
    std::uint64_t all = 0;
    for (auto s : sums) all ^= s;
    if (all == 42) std::puts("");  // keeps the reads
    return static_cast<double>(chunks * chunk) / t;
}

double residentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    }
    return 0;
}

std::vector<int> randomTokens(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> t(n);
    for (int& x : t) x = static_cast<int>(rng() % 151936);
    return t;
}

void measure(const fs::path& folder, unsigned threads, bool withMemory) {
    ComputePool pool(threads);
    std::printf("\n--- %u threads ---\n", threads);

    std::unique_ptr<QwenModel> model;
    const double load = median(3, [&] { model = std::make_unique<QwenModel>(folder, pool); });
    const double bandwidth = readBandwidth(pool, model->file());
    std::uint64_t tensorBytes = 0;
    for (const auto& [name, tensor] : model->file().tensors()) tensorBytes += tensor.byteSize;
    const double limit = bandwidth / static_cast<double>(tensorBytes);

    const StopFlag stop;
    // Decoding after a short prompt: every token reads every matrix and the whole embedding.
    auto cache = model->newCache();
    model->forward(randomTokens(16, 1), cache, stop);
    const int steps = threads >= 4 ? 32 : 12;
    const auto start = Clock::now();
    int token = 7;
    for (int i = 0; i < steps; ++i) {
        const int one[] = {token};
        const auto logits = model->forward(one, cache, stop);
        token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    const double decode = steps / seconds(start);
    cache = model->newCache();

    std::printf("streaming read bandwidth      %8.1f GB/s\n", bandwidth / 1e9);
    std::printf("bytes read per token          %8.3f GB\n", static_cast<double>(tensorBytes) / 1e9);
    std::printf("decode                        %8.1f tokens/s   limit %.1f tokens/s   ratio %.2f "
                "(goal >= 0.80)\n",
                decode, limit, decode / limit);
    std::printf("decode, ms per token          %8.1f ms         floor %.1f ms\n", 1e3 / decode,
                1e3 / limit);
    std::printf("load, file in the page cache  %8.3f s          (goal <= 1)\n", load);

    if (withMemory) {
        // Measured before the prefill, whose working buffers the allocator may keep.
        // A cache holding 4096 positions, then one more token decoded over all of them.
        auto full = model->newCache(DType::BF16, 4096);
        const std::vector<std::uint16_t> zeros(4096 * full.width());
        for (std::size_t l = 0; l < static_cast<std::size_t>(model->config().layerCount); ++l) {
            full.commit(l, 4095, zeros.data(), zeros.data());
        }
        full.advance(4095);
        const int one[] = {token};
        const auto longStart = Clock::now();
        model->forward(one, full, stop);
        const double longDecode = 1.0 / seconds(longStart);
        std::printf("decode at 4096 positions      %8.1f tokens/s\n", longDecode);
        std::printf("key-value cache, 4096 tokens  %8.3f GB\n",
                    static_cast<double>(full.byteSize()) / 1e9);
        std::printf("resident memory               %8.3f GB         (goal <= 3.0)\n",
                    residentBytes() / 1e9);
    }
    // Prefill: one step of 512 prompt tokens as matrix-matrix products.
    auto fresh = model->newCache();
    const auto prompt = randomTokens(512, 2);
    const auto prefillStart = Clock::now();
    model->forward(prompt, fresh, stop);
    const double prefill = 512 / seconds(prefillStart);

    std::printf("prefill (512 tokens)          %8.1f tokens/s   (goal >= 250)\n", prefill);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path folder;
    std::vector<unsigned> threads{ComputePool::hardwareThreads(), 2};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--folder") {
            folder = argv[i + 1];
        } else if (option == "--threads") {
            threads.clear();
            for (const char* p = argv[i + 1]; *p;) {
                threads.push_back(static_cast<unsigned>(std::strtoul(p, const_cast<char**>(&p), 10)));
                if (*p == ',') ++p;
            }
        }
    }
    const bool temporary = folder.empty();
    if (temporary) folder = fs::temp_directory_path() / ("lark-qwen-4b-" + std::to_string(getpid()));
    if (!fs::exists(folder / "model.safetensors")) {
        std::printf("writing the Qwen3-4B-geometry model with random weights to %s\n",
                    folder.c_str());
        const std::string command = std::string("/usr/bin/python3 ") + LARK_QWEN_WRITER + " '" +
                                    folder.string() + "' --geometry 4b";
        if (std::system(command.c_str()) != 0) return 1;
    }
    for (std::size_t i = 0; i < threads.size(); ++i) measure(folder, threads[i], i == 0);
    if (temporary) fs::remove_all(folder);
    return 0;
}
