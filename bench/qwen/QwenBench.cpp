// The Qwen3 runtime at the real size: a Qwen3-4B-geometry model with random 4-bit weights
// (2.26 GB, written by tests/engines/qwen/tiny_qwen.py --geometry 4b into a temporary folder),
// timed beside the machine's limits measured in the same run.
//
// Decoding reads every weight once per token, so its limit is the streaming read bandwidth (all
// the pool's threads, over the weights as the model holds them, the best of several read
// patterns: one to four streams a thread, with and without fetches ahead) ÷ bytes per token. Prefill computes: its limit is
// oneDNN's best matmul on this CPU (weights reordered to the primitive's format; fp32, bf16 and
// int8 where the CPU has them) ÷ the multiply-adds per token. Goals: decode ≥ 80 % of its limit,
// and at a span of 4096 ≥ 60 % of the short-span rate; prefill ≥ 250 tokens/s on an 8-core
// AVX-512 machine, ≥ 100 on AVX2; a 6500-token prompt (the meeting notes) in ≤ 40 s on 8 cores;
// the sampler ≤ 0.5 ms per token; resident memory ≤ 3.0 GB with a 4096-token cache.
//
// Run: build/release/lark_qwen_bench [--folder DIR] [--threads 8,2] [--quick] [--breakdown]
// [--decode-only] [--prefill-only] (an existing DIR is reused; without --folder the model is
// written and removed again; --quick leaves out the 6500-token prompt; --breakdown times a
// decoding step's parts alone, on the pool and on one thread; --decode-only loads the model on
// the first thread count and decodes 200 tokens, nothing else, for a profiler; --prefill-only
// prints the prefill figures alone (512 tokens on an empty cache and at a span of 4096 beside
// their limit, and unless --quick the 6500-token prompt with its attention timed alone) on the
// first thread count).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <dnnl.hpp>
#include <immintrin.h>
#include <omp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bench/StreamingRead.hpp"
#include "engines/compute/ComputePool.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/QuantizedMatrix.hpp"
#include "engines/qwen/Generator.hpp"
#include "engines/qwen/Attention.hpp"
#include "engines/qwen/QwenModel.hpp"
#include "engines/qwen/QwenWeights.hpp"
#include "engines/qwen/Sampler.hpp"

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

// The streaming read over the same pages the decoding reads (bench/StreamingRead.hpp: the best
// of several streams a thread and fetches ahead). Returns bytes per second.
double readBandwidth(ComputePool& pool, const QwenModel& model) {
    const auto bytes = model.weightBytes();
    return lark::bench::streamingRead(pool, bytes.data(), bytes.size());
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

// oneDNN's matmul of a prefill step's widest product (512 × 2560 → 9728) with the weights in
// the primitive's own format, on `threads` OpenMP threads: the best multiply-adds per second
// over the data types this CPU runs (f32; bf16 and u8·s8 where oneDNN has kernels for them).
struct LibraryRate {
    double macs = 0;
    const char* type = "none";
};

LibraryRate libraryMatmul(unsigned threads) {
    using namespace dnnl;
    constexpr memory::dim m = 512, k = 2560, n = 9728;
    LibraryRate best;
    std::thread([&] {
        omp_set_num_threads(static_cast<int>(threads));
        const engine eng(engine::kind::cpu, 0);
        stream strm(eng);
        const struct {
            memory::data_type a, b, c;
            const char* name;
        } types[] = {{memory::data_type::f32, memory::data_type::f32, memory::data_type::f32, "fp32"},
                     {memory::data_type::bf16, memory::data_type::bf16, memory::data_type::f32, "bf16"},
                     {memory::data_type::u8, memory::data_type::s8, memory::data_type::s32, "int8"}};
        for (const auto& t : types) {
            try {
                const memory::desc ad({m, k}, t.a, memory::format_tag::ab);
                const memory::desc cd({m, n}, t.c, memory::format_tag::ab);
                const memory::desc any({k, n}, t.b, memory::format_tag::any);
                const auto pd = matmul::primitive_desc(matmul::desc(ad, any, cd), eng);
                const std::string impl = pd.impl_info_str();
                if (impl.find("ref") != std::string::npos) continue;  // no kernel of its own
                memory am(ad, eng), bm(pd.weights_desc(), eng), cm(cd, eng);
                std::memset(am.get_data_handle(), 1, ad.get_size());
                std::memset(bm.get_data_handle(), 1, pd.weights_desc().get_size());
                const matmul product(pd);
                const double t0 = median(5, [&] {
                    product.execute(strm, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
                    strm.wait();
                });
                const double rate = double(m) * double(n) * double(k) / t0;
                if (rate > best.macs) best = {rate, t.name};
            } catch (const dnnl::error&) {
                // this CPU has no kernel for the type
            }
        }
    }).join();
    return best;
}

// Multiply-adds per token of the decoder's products (its matrices' weights; the embedding's
// rows are looked up, not multiplied, except for the last token's logits).
double macsPerToken(const QwenConfig& c) {
    const double h = c.hiddenSize, d = c.headDim;
    const double perLayer = h * d * (c.headCount + 2.0 * c.kvHeadCount) + c.headCount * d * h + 3.0 * h * c.intermediateSize;
    return perLayer * c.layerCount;
}

// A cache whose first `span` positions hold keys and values (zeros), with room for `more`.
KVCache filledCache(const QwenModel& model, std::size_t span, std::size_t more) {
    auto cache = model.newCache(DType::BF16, span + more + KVCache::keepDefault);
    cache.reserve(span + more);
    const std::vector<std::uint16_t> zeros(span * cache.width());
    for (std::size_t l = 0; l < static_cast<std::size_t>(model.config().layerCount); ++l)
        cache.commit(l, span, zeros.data(), zeros.data());
    cache.advance(span);
    return cache;
}

// Tokens per second of `steps` decoding steps after one more to warm up.
double decodeRate(const QwenModel& model, KVCache& cache, int steps) {
    const StopFlag stop;
    int token = 7;
    auto step = [&] {
        const int one[] = {token};
        const auto logits = model.forward(one, cache, stop);
        token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    };
    step();
    const auto start = Clock::now();
    for (int i = 0; i < steps; ++i) step();
    return steps / seconds(start);
}

// Where a decoding step's time goes: each of its parts timed alone, every layer in a row as the
// step runs them (the products over the same bytes as a token, so each part's GB/s compares with
// the streaming read), against the measured time per token; what the parts leave is the row
// work between them, and what a part costs more inside a step than alone.
void decodeBreakdown(const QwenModel& model, ComputePool& pool, double tokenSeconds, double bandwidth) {
    const QwenWeights& weights = model.weights();
    const QwenConfig& c = model.config();
    const auto hidden = static_cast<std::size_t>(c.hiddenSize), d = static_cast<std::size_t>(c.headDim);
    const std::size_t qWidth = static_cast<std::size_t>(c.headCount) * d;
    const std::size_t kvWidth = static_cast<std::size_t>(c.kvHeadCount) * d;
    const auto inter = static_cast<std::size_t>(c.intermediateSize);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> x(std::max(inter, qWidth)), q(qWidth), k(kvWidth), v(kvWidth), y(std::max(inter, hidden));
    std::vector<float> up(inter), logits(static_cast<std::size_t>(c.vocabSize));
    for (float& e : x) e = normal(rng);
    QuantizedInput input;
    struct Part {
        const char* name;
        double bytes;
        std::function<void()> run;
        bool inToken = true;  // a part of the measured short-span token
    };
    double qkvBytes = 0, oBytes = 0, gateUpBytes = 0, downBytes = 0;
    for (const LayerWeights& l : weights.layers) {
        qkvBytes += double(l.q.byteSize() + l.k.byteSize() + l.v.byteSize());
        oBytes += double(l.o.byteSize());
        gateUpBytes += double(l.gate.byteSize() + l.up.byteSize());
        downBytes += double(l.down.byteSize());
    }
    auto cache = model.newCache();
    {
        const StopFlag stop;
        model.forward(randomTokens(16, 6), cache, stop);
    }
    std::vector<std::uint16_t> keys(kvWidth), values(kvWidth);
    std::vector<float> attended(qWidth);
    const KVCache longCache = filledCache(model, 4096, 1);
    // (what a step at that span reads of the cache: every layer's keys and values, 2 bytes each)
    const double longBytes = 2.0 * double(weights.layers.size()) * 4096.0 * double(kvWidth) * 2.0;
    AttentionScratch scratch;
    const AttentionShape shape{static_cast<std::size_t>(c.headCount), static_cast<std::size_t>(c.kvHeadCount), d};
    // one matrix of every layer, alone
    auto alone = [&](QuantizedMatrix LayerWeights::*which) {
        return [&, which] {
            for (const LayerWeights& l : weights.layers) {
                const QuantizedMatrix& w = l.*which;
                input.prepare(pool, x.data(), 1, w.cols(), w.cols(), w.groupSize());
                const QuantProduct p{&w, y.data(), w.rows()};
                quantProducts(pool, input, std::span(&p, 1));
            }
        };
    };
    // (the embedding's rows [0, 15 · inter) as 15 matrices of inter rows: views of its rows)
    std::vector<QuantizedMatrix> embeddingRows;
    const QuantizedMatrix& embedding = weights.embedding;
    for (std::size_t r0 = 0; r0 + inter <= std::min<std::size_t>(15 * inter, embedding.rows()); r0 += inter)
        embeddingRows.push_back(embedding.rowRange(r0, inter));
    struct {
        double bytes;
        std::function<void()> run;
    } embeddingCut{double(embedding.byteSize()) * double(embeddingRows.size() * inter) / double(embedding.rows()), [&] {
                       input.prepare(pool, x.data(), 1, embedding.cols(), embedding.cols(), embedding.groupSize());
                       for (const QuantizedMatrix& w : embeddingRows) {
                           const QuantProduct p{&w, logits.data(), w.rows()};
                           quantProducts(pool, input, std::span(&p, 1));
                       }
                   }};
    std::vector<std::vector<float>> gateOut(weights.layers.size(), std::vector<float>(inter));
    std::vector<QuantProduct> allGates;
    for (std::size_t l = 0; l < weights.layers.size(); ++l)
        allGates.push_back({&weights.layers[l].gate, gateOut[l].data(), inter});
    const Part parts[] = {
        {"q, k, v", qkvBytes,
         [&] {
             for (const LayerWeights& l : weights.layers) {
                 input.prepare(pool, x.data(), 1, hidden, hidden, l.q.groupSize());
                 const QuantProduct p[] = {{&l.q, q.data(), qWidth}, {&l.k, k.data(), kvWidth}, {&l.v, v.data(), kvWidth}};
                 quantProducts(pool, input, p);
             }
         }},
        // (the span's rows stay in the cache from one repeat to the next: a step finds them
        // streamed out by the weights, so this part is a lower bound)
        {"attention (span 17, rows in cache)", 0,
         [&] {
             for (std::size_t l = 0; l < weights.layers.size(); ++l)
                 attend(pool, shape, AttentionStep{cache, l, cache.length(), 1}, x.data(), keys.data(), values.data(),
                        attended.data(), scratch);
         }},
        {"attention (span 4096; its keys and values)", longBytes,
         [&] {
             for (std::size_t l = 0; l < weights.layers.size(); ++l)
                 attend(pool, shape, AttentionStep{longCache, l, longCache.length(), 1}, x.data(), keys.data(),
                        values.data(), attended.data(), scratch);
         },
         false},
        {"o", oBytes, alone(&LayerWeights::o)},
        {"gate, up", gateUpBytes,
         [&] {
             for (const LayerWeights& l : weights.layers) {
                 input.prepare(pool, x.data(), 1, hidden, hidden, l.gate.groupSize());
                 quantGateUp(pool, input, l.gate, l.up, y.data(), inter);
             }
         }},
        {"down", downBytes, alone(&LayerWeights::down)},
        {"logits", double(weights.embedding.byteSize()),
         [&] { quantMatvec(pool, weights.embedding, x.data(), logits.data()); }},
        // The same kernel over the same bytes in other cuts, to tell a product's size from its
        // data: the embedding's first rows as products of a gate's rows, and every layer's gate
        // matrix as one product (not parts of the token).
        {"embedding rows in products of gate's rows", embeddingCut.bytes, embeddingCut.run, false},
        {"every layer's gate as one product", gateUpBytes / 2,
         [&] {
             input.prepare(pool, x.data(), 1, hidden, hidden, weights.layers.front().gate.groupSize());
             quantProducts(pool, input, allGates);
         },
         false},
        // (each part above holds its own hand-offs already: not added again)
        {"hand-offs (empty pool calls x 5 a layer)", 0,
         [&] {
             for (std::size_t i = 0; i < 5 * weights.layers.size(); ++i)
                 pool.parallelFor(pool.threads(), 1, [](std::size_t, std::size_t) {});
         },
         false},
    };
    std::printf("decode step, part by part (%u threads; streaming read %.1f GB/s):\n", pool.threads(), bandwidth / 1e9);
    double total = 0;
    for (const Part& part : parts) {
        part.run();
        const double t = median(7, part.run);
        if (part.inToken) total += t;
        if (part.bytes > 0)
            std::printf("  %-42s %7.2f ms  %6.1f GB/s  %.2f of the read\n", part.name, t * 1e3, part.bytes / t / 1e9,
                        part.bytes / t / bandwidth);
        else
            std::printf("  %-42s %7.2f ms\n", part.name, t * 1e3);
    }
    std::printf("  %-42s %7.2f ms  (a token takes %.2f ms; the rest %.2f ms)\n", "sum of the parts", total * 1e3,
                tokenSeconds * 1e3, (tokenSeconds - total) * 1e3);
}

// Sampler time per token over real logits, with the application's parameters and with every
// filter on.
void measureSampler(const std::vector<float>& logits) {
    const std::vector<int> history = randomTokens(600, 9);
    const struct {
        const char* name;
        SamplingParameters p;
    } cases[] = {{"temperature 0.2 (the application's)", [] {
                      SamplingParameters p;
                      p.temperature = 0.2;
                      return p;
                  }()},
                 {"top-k 40, top-p 0.9, min-p 0.05, penalties", [] {
                      SamplingParameters p;
                      p.temperature = 0.7;
                      p.topK = 40;
                      p.topP = 0.9;
                      p.minP = 0.05;
                      p.repetitionPenalty = 1.1;
                      p.presencePenalty = 0.2;
                      return p;
                  }()}};
    for (const auto& c : cases) {
        Sampler sampler(c.p);
        std::vector<float> work;
        const double t = median(41, [&] {
            work = logits;
            sampler.sample(work, history);
        });
        std::printf("sampler, %-40s %6.3f ms per token   (goal <= 0.5)\n", c.name, t * 1e3);
    }
}

// The attention alone of a prompt of `tokens` run as generate() runs it (steps of 512 on a
// rotating cache of 4096 positions): every step's over one layer's cache of the same history
// (random queries, zero keys and values: the same work). A forward pass's first layer fills its
// fresh scratch, the other layers find it sized: each step is timed once on a new scratch and
// once more on that one, which stands for the other layers. Seconds.
double promptAttention(ComputePool& pool, const QwenConfig& c, std::size_t tokens) {
    const AttentionShape shape{std::size_t(c.headCount), std::size_t(c.kvHeadCount), std::size_t(c.headDim)};
    const std::size_t width = shape.kvHeads * shape.headDim, step = 512;
    KVCache cache(1, width, DType::BF16, 4096);
    cache.reserve(tokens);
    std::mt19937 rng(5);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> q(step * shape.heads * shape.headDim), out(q.size());
    for (float& x : q) x = value(rng);
    const std::vector<std::uint16_t> keys(step * width);
    double seconds = 0;
    for (std::size_t begin = 0; begin < tokens; begin += step) {
        const std::size_t count = std::min(step, tokens - begin);
        AttentionScratch scratch;
        for (const double layers : {1.0, double(c.layerCount - 1)}) {
            const auto start = Clock::now();
            attend(pool, shape, AttentionStep{cache, 0, begin, count}, q.data(), keys.data(), keys.data(), out.data(),
                   scratch);
            seconds += ::seconds(start) * layers;
        }
        cache.commit(0, count, keys.data(), keys.data());
        cache.advance(count);
    }
    return seconds;
}

// Returns the decoding rate.
// Prefill: one step of 512 prompt tokens on an empty cache, one at a span of 4096 and (`prompt`)
// the 6500-token prompt, with the part of it its attention takes; prints them beside the
// library's limit.
void measurePrefill(ComputePool& pool, const QwenModel& model, unsigned threads, bool prompt) {
    const LibraryRate library = libraryMatmul(threads);
    const double prefillLimit = library.macs / macsPerToken(model.config());
    const StopFlag stop;
    auto prefillRate = [&](KVCache& c) {
        const auto tokens = randomTokens(512, 2);
        const auto start = Clock::now();
        model.forward(tokens, c, stop);
        return 512 / seconds(start);
    };
    auto fresh = model.newCache();
    const double prefill = prefillRate(fresh);
    std::printf("prefill, 512 tokens           %8.1f tokens/s   limit %.1f tokens/s (oneDNN %s matmul, %.0f "
                "GMAC/s)   ratio %.2f (goal >= 250 on AVX-512, >= 100 on AVX2)\n",
                prefill, prefillLimit, library.type, library.macs / 1e9, prefill / prefillLimit);
    auto spanned = filledCache(model, 4096, 512);
    const double prefillLong = prefillRate(spanned);
    std::printf("prefill, 512 at a span of 4096 %7.1f tokens/s   %.2f of the empty cache's\n", prefillLong,
                prefillLong / prefill);
    if (prompt) {
        // The meeting notes: 6500 prompt tokens in steps of 512 on the application's rotating
        // cache of 4096 positions.
        GenerationOptions options;
        options.maxTokens = 0;
        options.maxKVSize = 4096;
        const auto tokens = randomTokens(6500, 3);
        const auto start = Clock::now();
        generate(model, tokens, options, stop);
        const double total = seconds(start), attention = promptAttention(pool, model.config(), tokens.size());
        std::printf("prefill of a 6500-token prompt %7.1f s            (goal <= 40 on 8 cores)\n", total);
        std::printf("  of which attention           %7.1f s, the products and the rest %.1f s (attention timed "
                    "alone over its %zu steps' caches)\n",
                    attention, total - attention, (tokens.size() + 511) / 512);
    }
}

double measure(const fs::path& folder, unsigned threads, bool first, bool quick, bool breakdown) {
    ComputePool pool(threads);
    std::printf("\n--- %u threads ---\n", threads);

    std::unique_ptr<QwenModel> model;
    const double load = median(3, [&] { model = std::make_unique<QwenModel>(folder, pool); });
    const double bandwidth = readBandwidth(pool, *model);
    std::uint64_t tensorBytes = 0;
    for (const auto& [name, tensor] : model->file().tensors()) tensorBytes += tensor.byteSize;
    const double limit = bandwidth / static_cast<double>(tensorBytes);

    const StopFlag stop;
    // Decoding after a short prompt: every token reads every matrix and the whole embedding.
    // (room reserved for the whole run, as the generator reserves it: a cache that doubles copies
    // and faults in every layer's rows, 12 ms at 32 positions, 1.6 % of the 32 steps timed here)
    const int steps = threads >= 4 ? 32 : 12;
    auto cache = model->newCache();
    cache.reserve(16 + 1 + static_cast<std::size_t>(steps));
    model->forward(randomTokens(16, 1), cache, stop);
    const double decode = decodeRate(*model, cache, steps);
    std::printf("streaming read bandwidth      %8.1f GB/s\n", bandwidth / 1e9);
    std::printf("bytes read per token          %8.3f GB\n", static_cast<double>(tensorBytes) / 1e9);
    std::printf("decode                        %8.1f tokens/s   limit %.1f tokens/s   ratio %.2f "
                "(goal >= 0.80)\n",
                decode, limit, decode / limit);
    std::printf("decode, ms per token          %8.1f ms         floor %.1f ms\n", 1e3 / decode, 1e3 / limit);
    std::printf("load, file in the page cache  %8.3f s          (goal <= 1)\n", load);
    if (breakdown) {
        decodeBreakdown(*model, pool, 1.0 / decode, bandwidth);
        ComputePool one(1);
        const double single = readBandwidth(one, *model);
        std::printf("streaming read, 1 thread      %8.1f GB/s\n", single / 1e9);
        decodeBreakdown(*model, one, 1.0 / decode, single);
    }

    {
        // A cache of 4096 positions, then tokens decoded over all of them (the keys and values
        // add 0.6 GB of reads per token).
        auto full = filledCache(*model, 4096, 16);
        const double longDecode = decodeRate(*model, full, threads >= 4 ? 8 : 3);
        const double longLimit = bandwidth / (static_cast<double>(tensorBytes) + static_cast<double>(full.byteSize()));
        std::printf("decode at a span of 4096      %8.1f tokens/s   limit %.1f tokens/s   ratio %.2f; "
                    "%.2f of the short span (goal >= 0.60)\n",
                    longDecode, longLimit, longDecode / longLimit, longDecode / decode);
        if (first) {
            std::printf("key-value cache, 4096 tokens  %8.3f GB\n", static_cast<double>(full.byteSize()) / 1e9);
            std::printf("resident memory               %8.3f GB         (goal <= 3.0)\n", residentBytes() / 1e9);
        }
    }
    measurePrefill(pool, *model, threads, first && !quick);
    if (first) {
        auto c = model->newCache();
        measureSampler(model->forward(randomTokens(8, 4), c, stop));
    }
    return decode;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path folder;
    std::vector<unsigned> threads{ComputePool::hardwareThreads(), 2};
    bool quick = false, breakdown = false, decodeOnly = false, prefillOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--quick") {
            quick = true;
            continue;
        }
        if (option == "--decode-only") {
            decodeOnly = true;
            continue;
        }
        if (option == "--prefill-only") {
            prefillOnly = true;
            continue;
        }
        if (option == "--breakdown") {
            breakdown = true;
            continue;
        }
        if (i + 1 >= argc) break;
        ++i;
        if (option == "--folder") {
            folder = argv[i];
        } else if (option == "--threads") {
            threads.clear();
            for (const char* p = argv[i]; *p;) {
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
        // the folder goes to the writer as an argument of its own, never through a shell
        const std::string python = "/usr/bin/python3", writer = LARK_QWEN_WRITER, target = folder.string();
        const std::string geometry = "--geometry", size = "4b";
        char* const args[] = {const_cast<char*>(python.c_str()), const_cast<char*>(writer.c_str()),
                              const_cast<char*>(target.c_str()), const_cast<char*>(geometry.c_str()),
                              const_cast<char*>(size.c_str()), nullptr};
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, python.c_str(), nullptr, nullptr, args, environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "writing the model to %s failed\n", target.c_str());
            return 1;
        }
    }
    const CpuFeatures& cpu = cpuFeatures();
    std::printf("CPU: AVX2+FMA+F16C %s, AVX-VNNI %s, AVX-512 %s, AVX512-VNNI %s, AVX512-BF16 %s\n",
                cpu.avx2 ? "yes" : "no", cpu.avxVnni ? "yes" : "no", cpu.avx512 ? "yes" : "no",
                cpu.avx512Vnni ? "yes" : "no", cpu.avx512Bf16 ? "yes" : "no");
    std::printf("kernel path: %s; 4-bit products: %s; prefill products: %s; prefill attention: %s\n",
                std::string(kernelPathName(kernelPath())).c_str(), std::string(quantKernelName()).c_str(),
                std::string(quantMatmulRoute()).c_str(), std::string(prefillBody()).c_str());
    if (decodeOnly) {
        ComputePool pool(threads.front());
        const QwenModel model(folder, pool);
        auto cache = model.newCache();
        cache.reserve(16 + 201);
        model.forward(randomTokens(16, 1), cache, StopFlag{});
        std::printf("streaming read %.1f GB/s\n", readBandwidth(pool, model) / 1e9);
        std::printf("decode-only: %.1f tokens/s\n", decodeRate(model, cache, 200));
        std::printf("streaming read %.1f GB/s\n", readBandwidth(pool, model) / 1e9);
    } else if (prefillOnly) {
        ComputePool pool(threads.front());
        std::printf("\n--- %u threads ---\n", threads.front());
        const QwenModel model(folder, pool);
        measurePrefill(pool, model, threads.front(), !quick);
    } else {
        std::vector<double> decode;
        for (std::size_t i = 0; i < threads.size(); ++i)
            decode.push_back(measure(folder, threads[i], i == 0, quick, breakdown));
        for (std::size_t i = 1; i < threads.size(); ++i)
            std::printf("\ndecode, %u against %u threads  %.1f against %.1f tokens/s: %s\n", threads[0], threads[i],
                        decode[0], decode[i],
                        threads[0] > threads[i] && decode[0] < decode[i] ? "SLOWER with more threads (goal: never)"
                                                                         : "ok");
    }
    if (temporary) fs::remove_all(folder);
    return 0;
}
