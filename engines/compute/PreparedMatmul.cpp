#include "engines/compute/PreparedMatmul.hpp"

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/HugePages.hpp"
#include "engines/compute/KernelPath.hpp"
#include "engines/compute/OneDnn.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>


namespace lark::engines {

using dnnl::memory;
using Dims = memory::dims;

namespace {

// The weights are reordered at load in panels of this many columns, one a thread.
constexpr std::size_t kPanelColumns = 256;
// Tiles of about this many rows, or fewer so that every thread gets the same number of tiles.
constexpr std::size_t kBlockRows = 128;
// Where the primitive packs the weights itself: tiles of about this many columns too.
constexpr std::size_t kTileColumns = 640;

memory::data_type dataType(MatmulPrecision p) {
    return p == MatmulPrecision::BF16 ? memory::data_type::bf16 : memory::data_type::f32;
}

memory::dim dim(std::size_t v) { return static_cast<memory::dim>(v); }

[[noreturn]] void fail(const std::string& what, const dnnl::error& e) {
    throw EngineError("matmul: " + what + ": oneDNN says " + e.what());
}

// The primitive for a product of `rows` × k by k × columns with the given weight format.
dnnl::matmul::primitive_desc describe(std::size_t rows, std::size_t k, std::size_t columns, std::size_t lda,
                                      std::size_t ldc, MatmulPrecision precision, const memory::desc& weights,
                                      bool bias, MatmulEpilogue epilogue, bool bf16Output = false) {
    const memory::desc a({dim(rows), dim(k)}, dataType(precision), Dims{dim(lda), 1});
    const memory::desc c({dim(rows), dim(columns)}, bf16Output ? memory::data_type::bf16 : memory::data_type::f32,
                         Dims{dim(ldc), 1});
    dnnl::post_ops ops;
    if (epilogue.accumulate) ops.append_sum(1.0f);
    if (epilogue.gelu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    dnnl::primitive_attr attributes;
    attributes.set_post_ops(ops);
    // Tiles of one primitive run on several threads at once: each brings its own scratchpad.
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (bias) {
        const memory::desc b({1, dim(columns)}, memory::data_type::f32, memory::format_tag::ab);
        return {dnnl::matmul::desc(a, weights, b, c), attributes, onednn::cpuEngine()};
    }
    return {dnnl::matmul::desc(a, weights, c), attributes, onednn::cpuEngine()};
}

memory::desc anyWeights(std::size_t k, std::size_t columns, MatmulPrecision precision) {
    return memory::desc({dim(k), dim(columns)}, dataType(precision), memory::format_tag::any);
}

bool probeBf16() {
    if (!cpuFeatures().avx512Bf16) return false;
    onednn::useOneLibraryThread();
    try {  // oneDNN's reference code implements bf16 anywhere: only a blocked kernel counts
        const auto d = describe(kBlockRows, 1280, 1280, 1280, 1280, MatmulPrecision::BF16,
                                anyWeights(1280, 1280, MatmulPrecision::BF16), true, {});
        return std::string_view(d.impl_info_str()).substr(0, 4) != "ref:";
    } catch (const dnnl::error&) {
        return false;
    }
}

MatmulPrecision initialPrecision() {
    const bool bf16 = bf16MatmulAvailable();
    const char* forced = std::getenv("LARK_MATMUL_PRECISION");
    const bool wantF32 = forced && std::string_view(forced) == "fp32";
    if (forced && *forced && !wantF32)
        std::fprintf(stderr, "LARK_MATMUL_PRECISION=%s ignored: fp32 is the one precision it forces\n", forced);
    const MatmulPrecision p = bf16 && !wantF32 ? MatmulPrecision::BF16 : MatmulPrecision::F32;
    std::fprintf(stderr, "engines: matmul weights prepared in %s (%s)\n", std::string(matmulPrecisionName(p)).c_str(),
                 p == MatmulPrecision::BF16 ? "oneDNN's AVX512_BF16 matmul"
                 : wantF32                  ? "forced by LARK_MATMUL_PRECISION"
                                            : "oneDNN has no bf16 matmul on this CPU");
    return p;
}

std::atomic<MatmulPrecision>& currentPrecision() {
    static std::atomic<MatmulPrecision> p{initialPrecision()};
    return p;
}

}  // namespace

bool bf16MatmulAvailable() {
    static const bool available = probeBf16();
    return available;
}

MatmulPrecision matmulPrecision() { return currentPrecision().load(std::memory_order_relaxed); }

void setMatmulPrecision(MatmulPrecision precision) {
    if (precision == MatmulPrecision::BF16 && !bf16MatmulAvailable())
        throw EngineError("oneDNN has no bf16 matmul on this CPU");
    currentPrecision().store(precision, std::memory_order_relaxed);
}

std::string_view matmulPrecisionName(MatmulPrecision precision) {
    return precision == MatmulPrecision::BF16 ? "bf16" : "fp32";
}

// The primitives made so far, one per tile height and epilogue (a tile's primitive is made on
// the thread that first runs it, with that thread's one OpenMP thread).
struct PreparedMatmul::Primitives {
    struct Entry {
        std::size_t rows, columns, lda, ldc;
        bool gelu, accumulate, bf16Output;
        dnnl::matmul::primitive_desc descriptor;
        dnnl::matmul primitive;
    };
    std::mutex mutex;
    std::vector<std::unique_ptr<Entry>> entries;
};

PreparedMatmul::PreparedMatmul() = default;
PreparedMatmul::~PreparedMatmul() = default;
PreparedMatmul::PreparedMatmul(PreparedMatmul&&) noexcept = default;
PreparedMatmul& PreparedMatmul::operator=(PreparedMatmul&&) noexcept = default;

PreparedMatmul::PreparedMatmul(ComputePool& pool, const TensorView& weight, std::span<const float> bias)
    : PreparedMatmul(pool, std::span<const TensorView>(&weight, 1), bias) {}

PreparedMatmul::PreparedMatmul(ComputePool& pool, std::span<const TensorView> stacked, std::span<const float> bias,
                               const WeightBytes* read)
    : precision_(matmulPrecision()), primitives_(std::make_unique<Primitives>()) {
    std::string names;
    std::vector<std::size_t> firstRow;  // of each part, in the stacked matrix
    for (const TensorView& weight : stacked) {
        names += (names.empty() ? "" : " + ") + weight.describe();
        if (weight.rank() != 2 || weight.stride(1) != 1)
            throw EngineError("matmul: weight " + weight.describe() + " is not a matrix with unit inner stride");
        const DType type = weight.dtype();
        if (type != DType::F32 && type != DType::F16 && type != DType::BF16)
            throw EngineError("matmul: weight " + weight.describe() + " is not F32, F16 or BF16");
        if (!firstRow.empty() && weight.dim(1) != k_)
            throw EngineError("matmul: stacked weights of different widths (" + names + ")");
        firstRow.push_back(n_);
        k_ = weight.dim(1);
        n_ += weight.dim(0);
    }
    if (n_ == 0 || k_ == 0) throw EngineError("matmul: weight " + (names.empty() ? "[]" : names) + " is empty");
    if (!bias.empty() && bias.size() != n_)
        throw EngineError("matmul: " + std::to_string(bias.size()) + " bias values for the weight " + names);
    // Rows [r0, r0 + rows) of the stacked matrix, each widened to fp32 into out(r) (k floats): read
    // where they lie, or (with `read`) copied by it first into a buffer the thread reuses, one
    // copy for each part's run of rows where the part's rows lie one after another.
    const auto widenRows = [&](std::size_t r0, std::size_t rows, const auto& out) {
        thread_local std::vector<std::byte> staged;
        std::size_t part = firstRow.size() - 1;
        while (firstRow[part] > r0) --part;
        for (std::size_t r = r0; r < r0 + rows; ++part) {
            const TensorView& w = stacked[part];
            const std::size_t size = dtypeSize(w.dtype()), rowBytes = k_ * size, strideBytes = w.stride(0) * size;
            const std::size_t last = std::min(r0 + rows, firstRow[part] + w.dim(0));
            const std::byte* first = w.data() + (r - firstRow[part]) * strideBytes;
            if (read && strideBytes == rowBytes) {
                staged.resize((last - r) * rowBytes);
                (*read)(first, staged.size(), staged.data());
                for (std::size_t i = r; i < last; ++i) toFloat(staged.data() + (i - r) * rowBytes, w.dtype(), out(i), k_);
            } else {
                for (std::size_t i = r; i < last; ++i) {
                    const std::byte* row = first + (i - r) * strideBytes;
                    if (read) {
                        staged.resize(rowBytes);
                        (*read)(row, rowBytes, staged.data());
                        row = staged.data();
                    }
                    toFloat(row, w.dtype(), out(i), k_);
                }
            }
            r = last;
        }
    };
    onednn::useOneLibraryThread();
    const bool withBias = !bias.empty();
    const memory::desc rowMajor({dim(k_), dim(n_)}, dataType(precision_), memory::format_tag::ab);
    const memory::desc natural({dim(k_), dim(n_)}, dataType(precision_), Dims{1, dim(k_)});
    const auto accepts = [&](const memory::desc& format) {
        try {  // for a tile of rows, and for one (a live pass's or a tile's tail)
            describe(kBlockRows, k_, n_, k_, n_, precision_, format, withBias, {});
            describe(1, k_, n_, k_, n_, precision_, format, withBias, {});
            return true;
        } catch (const dnnl::error&) {
            return false;
        }
    };
    try {
        format_ = describe(kBlockRows, k_, n_, k_, n_, precision_, anyWeights(k_, n_, precision_), withBias, {})
                      .weights_desc();
    } catch (const dnnl::error& e) {
        fail("preparing " + names, e);
    }
    // A plain layout chosen means the primitive packs the weights itself (oneDNN's gemm path):
    // W's own [n][k] orientation is then as fast and is filled in one pass.
    if (format_ == rowMajor && accepts(natural))
        format_ = natural;
    else if (!accepts(format_))
        format_ = rowMajor;
    columnPanels_ = format_ == natural;
    storage_ = HugePageBuffer(format_.get_size());
    if (format_.get_size() > 0 && !storage_.data())
        throw EngineError("matmul: cannot allocate " + std::to_string(format_.get_size()) + " bytes of weights");
    try {
        weights_ = memory(format_, onednn::cpuEngine(), storage_.data());
    } catch (const dnnl::error& e) {
        fail("preparing " + names, e);
    }
    const memory::desc plainF32({dim(k_), dim(n_)}, memory::data_type::f32, Dims{1, dim(k_)});
    if (format_ == plainF32) {  // W's rows widened straight into place
        auto* rows = reinterpret_cast<float*>(storage_.data());
        pool.parallelFor(n_, 16, [&](std::size_t begin, std::size_t end) {
            widenRows(begin, end - begin, [&](std::size_t r) { return rows + r * k_; });
        });
    } else {
        // Panels of columns reordered side by side into their part of the prepared matrix (a
        // sub-memory of the blocked format), each from its rows of W in the prepared precision:
        // narrowed to bf16 first (the same rounding the reorder gives, and half the bytes it
        // reads), or widened to fp32.
        std::size_t panelColumns = kPanelColumns;
        try {
            (void)format_.submemory_desc({dim(k_), dim(std::min(n_, panelColumns))}, {0, 0});
        } catch (const dnnl::error&) {
            panelColumns = n_;  // a format that cannot be cut: one reorder of the whole
        }
        const bool bf16 = precision_ == MatmulPrecision::BF16;
        const std::size_t panels = (n_ + panelColumns - 1) / panelColumns;
        pool.parallelFor(panels, 1, [&](std::size_t begin, std::size_t end) {
            onednn::useOneLibraryThread();
            thread_local std::vector<float> widened;
            thread_local std::vector<std::uint16_t> narrowed;
            for (std::size_t p = begin; p < end; ++p) {
                const std::size_t column0 = p * panelColumns, columns = std::min(panelColumns, n_ - column0);
                widened.resize(columns * k_);
                widenRows(column0, columns, [&](std::size_t r) { return widened.data() + (r - column0) * k_; });
                if (bf16) {
                    narrowed.resize(columns * k_);
                    fromFloat(widened.data(), narrowed.data(), DType::BF16, columns * k_);
                }
                try {
                    // The panel's rows of W as [columns][k]: B = Wᵀ [k, columns], strides (1, k).
                    memory source({{dim(k_), dim(columns)}, dataType(precision_), Dims{1, dim(k_)}},
                                  onednn::cpuEngine(), bf16 ? static_cast<void*>(narrowed.data()) : widened.data());
                    const memory::desc part =
                        columns == n_ ? format_ : format_.submemory_desc({dim(k_), dim(columns)}, {0, dim(column0)});
                    memory destination(part, onednn::cpuEngine(), storage_.data());
                    dnnl::reorder(source, destination).execute(onednn::threadStream(), source, destination);
                    onednn::threadStream().wait();
                } catch (const dnnl::error& e) {
                    fail("preparing " + names, e);
                }
            }
        });
    }
    if (withBias) {
        bias_.assign(bias.begin(), bias.end());
        const memory::desc b({1, dim(n_)}, memory::data_type::f32, memory::format_tag::ab);
        biasMemory_ = memory(b, onednn::cpuEngine(), bias_.data());
    }
}

std::size_t PreparedMatmul::bytes() const { return empty() ? 0 : format_.get_size(); }

void PreparedMatmul::apply(ComputePool& pool, std::size_t m, const float* a, std::size_t lda, float* c,
                           std::size_t ldc, MatmulEpilogue epilogue) const {
    if (m == 0) return;
    if (empty()) throw EngineError("matmul: applied without a prepared weight");
    if (precision_ == MatmulPrecision::F32) return run(pool, m, a, lda, c, ldc, false, epilogue);
    // The bf16 primitive reads bf16 activations: A narrowed once for every tile.
    thread_local std::vector<std::uint16_t> narrowedRows;
    narrowedRows.resize(m * k_);
    std::uint16_t* narrowed = narrowedRows.data();  // this thread's buffer, filled by the pool's
    pool.parallelFor(m, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) fromFloat(a + i * lda, narrowed + i * k_, DType::BF16, k_);
    });
    run(pool, m, narrowed, k_, c, ldc, false, epilogue);
}

void PreparedMatmul::apply(ComputePool& pool, std::size_t m, const std::uint16_t* a, std::size_t lda, float* c,
                           std::size_t ldc, MatmulEpilogue epilogue) const {
    requireBf16("a bf16 input");
    if (m > 0) run(pool, m, a, lda, c, ldc, false, epilogue);
}

void PreparedMatmul::apply(ComputePool& pool, std::size_t m, const std::uint16_t* a, std::size_t lda, std::uint16_t* c,
                           std::size_t ldc, MatmulEpilogue epilogue) const {
    requireBf16("a bf16 input");
    if (epilogue.accumulate) throw EngineError("matmul: a bf16 output does not accumulate");
    if (m > 0) run(pool, m, a, lda, c, ldc, true, epilogue);
}

void PreparedMatmul::requireBf16(const char* what) const {
    if (empty()) throw EngineError("matmul: applied without a prepared weight");
    if (precision_ != MatmulPrecision::BF16)
        throw EngineError(std::string("matmul: ") + what + " needs weights prepared in bf16");
}

PreparedMatmul::Tiling PreparedMatmul::tiling(std::size_t m, std::size_t threads) const {
    const auto spread = [](std::size_t size, std::size_t target, std::size_t multiple) {
        const std::size_t parts = std::max<std::size_t>(1, (size + target / 2) / target);
        return ((size + parts - 1) / parts + multiple - 1) / multiple * multiple;
    };
    if (!columnPanels_) {
        // Tiles of whole rows (oneDNN's blocked kernels write only a dense output: a tile of some
        // columns would fall to its reference code), as many as spread evenly over the threads.
        const std::size_t rounds = std::max<std::size_t>(1, (m + threads * kBlockRows / 2) / (threads * kBlockRows));
        const std::size_t tiles = std::min((m + 7) / 8, threads * rounds);
        return {((m + tiles - 1) / tiles + 7) / 8 * 8, n_};
    }
    // The gemm path packs its operands itself and takes any output stride: tiles of about 128
    // rows by 640 columns, so each thread's panel of the weights and its rows of A stay in its
    // caches (whole-row tiles of a wide matrix run at half the rate there). Where that gives
    // fewer tiles than threads (a live pass's few rows, one row), the tiles are halved, in
    // columns while they are more than twice as wide as tall: each tile packs its panel of the
    // weights anew, so tiles of few rows and many columns pay for that packing many times.
    Tiling t{spread(m, kBlockRows, 8), spread(n_, kTileColumns, 16)};
    const auto tiles = [&] { return ((m + t.rows - 1) / t.rows) * ((n_ + t.columns - 1) / t.columns); };
    while (tiles() < threads) {
        if (t.columns > 2 * t.rows && t.columns > 64)
            t.columns = (t.columns / 2 + 15) / 16 * 16;
        else if (t.rows > 16)
            t.rows = (t.rows / 2 + 7) / 8 * 8;
        else if (t.columns > 64)
            t.columns = (t.columns / 2 + 15) / 16 * 16;
        else
            break;
    }
    // Then as many blocks of rows as make the tiles' rounds over the threads even: of the row
    // heights within a quarter of the chosen one, the one whose rounds take the fewest rows
    // (at 1500 rows, 15 threads and two panels: 30 tiles of 104 rows, not 24 of 128, whose
    // second round leaves 9 threads idle).
    const std::size_t panels = (n_ + t.columns - 1) / t.columns;
    std::size_t best = t.rows, bestCost = ~std::size_t(0);
    for (std::size_t rows = (t.rows * 3 / 4 + 7) / 8 * 8; rows <= t.rows * 5 / 4; rows += 8) {
        const std::size_t tiles = (m + rows - 1) / rows * panels;
        const std::size_t cost = (tiles + threads - 1) / threads * rows;
        if (cost < bestCost) best = rows, bestCost = cost;
    }
    t.rows = best;
    // A few hundred rows over many threads (a live pass's) still leave the last round of tiles
    // partly empty (at 320 rows on 15 threads a quarter of it): there the tiling whose rounds give
    // a thread the least work, of tiles of at least 48 rows (or all of them) and 128 columns, is
    // taken instead where it gives at least a twentieth less (the larger of tiles within 3 % of
    // each other). Whole windows keep the tiles above.
    const auto balance = [&](const Tiling& c) {  // the ideal work per thread ÷ a thread's rounds of tiles
        const std::size_t tiles = ((m + c.rows - 1) / c.rows) * ((n_ + c.columns - 1) / c.columns);
        return double(m) * double(n_) / double(threads) /
               (double((tiles + threads - 1) / threads) * double(c.rows) * double(c.columns));
    };
    const std::size_t minRows = std::min<std::size_t>(48, (m + 7) / 8 * 8);
    const auto candidates = [&](const auto& each) {
        for (const std::size_t target : {640, 512, 384, 320, 256, 192, 160, 128})
            for (std::size_t rows = minRows; rows <= std::max(minRows, t.rows * 5 / 4); rows += 8)
                each(Tiling{rows, spread(n_, target, 16)});
    };
    double most = 0;
    candidates([&](const Tiling& c) { most = std::max(most, balance(c)); });
    Tiling even = t;
    double evenBalance = 0;
    candidates([&](const Tiling& c) {
        const double b = balance(c);
        if (b >= most / 1.03 && (evenBalance == 0 || c.rows * c.columns > even.rows * even.columns)) {
            even = c;
            evenBalance = b;
        }
    });
    return evenBalance >= balance(t) * 1.05 ? even : t;
}

void PreparedMatmul::run(ComputePool& pool, std::size_t m, const void* source, std::size_t sourceStride, void* c,
                         std::size_t ldc, bool bf16Output, MatmulEpilogue epilogue) const {
    const std::size_t elementBytes = precision_ == MatmulPrecision::BF16 ? 2 : 4;
    const std::size_t outputBytes = bf16Output ? 2 : 4;
    const Tiling tile = tiling(m, pool.threads());
    const std::size_t rowBlocks = (m + tile.rows - 1) / tile.rows;
    const std::size_t panels = (n_ + tile.columns - 1) / tile.columns;
    const bool bias = !bias_.empty();
    pool.parallelFor(rowBlocks * panels, 1, [&](std::size_t begin, std::size_t end) {
        onednn::useOneLibraryThread();
        for (std::size_t t = begin; t < end; ++t) {
            // Neighbouring tiles share a panel of the weights.
            const std::size_t i0 = (t % rowBlocks) * tile.rows, column0 = (t / rowBlocks) * tile.columns;
            const std::size_t rows = std::min(tile.rows, m - i0), columns = std::min(tile.columns, n_ - column0);
            Primitives::Entry* entry = nullptr;
            {
                std::lock_guard lock(primitives_->mutex);
                for (const auto& e : primitives_->entries)
                    if (e->rows == rows && e->columns == columns && e->lda == sourceStride && e->ldc == ldc &&
                        e->gelu == epilogue.gelu && e->accumulate == epilogue.accumulate &&
                        e->bf16Output == bf16Output)
                        entry = e.get();
                if (!entry) {
                    try {
                        const memory::desc weights = columns == n_ ? format_ : panelFormat(columns);
                        auto d = describe(rows, k_, columns, sourceStride, ldc, precision_, weights, bias, epilogue,
                                          bf16Output);
                        dnnl::matmul primitive(d);
                        primitives_->entries.push_back(std::make_unique<Primitives::Entry>(
                            Primitives::Entry{rows, columns, sourceStride, ldc, epilogue.gelu, epilogue.accumulate,
                                              bf16Output, d, std::move(primitive)}));
                    } catch (const dnnl::error& e) {
                        fail("a " + std::to_string(rows) + " × " + std::to_string(k_) + " × " +
                                 std::to_string(columns) + " product",
                             e);
                    }
                    entry = primitives_->entries.back().get();
                }
            }
            const auto* aRows = static_cast<const std::byte*>(source) + i0 * sourceStride * elementBytes;
            memory src(entry->descriptor.src_desc(), onednn::cpuEngine(), const_cast<std::byte*>(aRows));
            memory dst(entry->descriptor.dst_desc(), onednn::cpuEngine(),
                       static_cast<std::byte*>(c) + (i0 * ldc + column0) * outputBytes);
            std::unordered_map<int, memory> arguments{{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
            if (columns == n_) {
                arguments.emplace(DNNL_ARG_WEIGHTS, weights_);
                if (bias) arguments.emplace(DNNL_ARG_BIAS, biasMemory_);
            } else {  // the panel's rows of W, and its part of the bias
                arguments.emplace(DNNL_ARG_WEIGHTS,
                                  memory(entry->descriptor.weights_desc(), onednn::cpuEngine(),
                                         storage_.data() + column0 * k_ * elementBytes));
                if (bias)
                    arguments.emplace(DNNL_ARG_BIAS, memory(entry->descriptor.bias_desc(), onednn::cpuEngine(),
                                                            const_cast<float*>(bias_.data()) + column0));
            }
            const memory::desc scratchDesc = entry->descriptor.scratchpad_desc();
            if (const std::size_t size = scratchDesc.get_size()) {
                thread_local std::vector<std::byte> scratch;
                if (scratch.size() < size + 64) scratch.resize(size + 64);
                auto* aligned = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(scratch.data()) + 63) / 64 * 64);
                arguments.emplace(DNNL_ARG_SCRATCHPAD, memory(scratchDesc, onednn::cpuEngine(), aligned));
            }
            try {
                entry->primitive.execute(onednn::threadStream(), arguments);
            } catch (const dnnl::error& e) {
                fail("running a product", e);
            }
        }
    });
}

// Columns [c0, c0 + columns) of W in its own [n][k] orientation: B's strides (1, k).
memory::desc PreparedMatmul::panelFormat(std::size_t columns) const {
    return memory::desc({dim(k_), dim(columns)}, dataType(precision_), Dims{1, dim(k_)});
}

std::string PreparedMatmul::implementation(std::size_t rows) const {
    if (empty()) return {};
    onednn::useOneLibraryThread();
    try {
        // (the product's first tile, as one thread runs it: its rows, its panel of columns)
        const Tiling tile = tiling(rows, 1);
        const std::size_t columns = std::min(n_, tile.columns);
        return describe(std::min(rows, tile.rows), k_, columns, k_, n_, precision_,
                        columns == n_ ? format_ : panelFormat(columns), !bias_.empty(), {})
            .impl_info_str();
    } catch (const dnnl::error& e) {
        fail("describing a product", e);
    }
}

}  // namespace lark::engines
