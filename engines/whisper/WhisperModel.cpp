/*
 * Loads the mel, encoder and decoder programs of one model folder into a WhisperModel and prepares
 * the large matrices for multiplication. For each program, load opens the files, maps the
 * constants to their roles and stores fp16 views or widened fp32 copies. The views point into
 * files_ or expanded_, so both must be in place before prepare runs and must outlive the views
 * that remain. prepare builds its matrices from those views, then gives back the encoder's source
 * memory and empties its views. Errors from mapping the files and preparing the weights are
 * rethrown as WhisperModelError.
 */
#include "engines/whisper/WhisperModel.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "engines/compute/Convert.hpp"
#include "engines/whisper/FileReads.hpp"
#include "engines/whisper/MilProgram.hpp"
#include "engines/whisper/WhisperModelError.hpp"

namespace lark::engines::whisper {

namespace fs = std::filesystem;

namespace {

// Makes a view without copying, so the constant's bytes must outlive it. The caller gives the
// shape, which may flatten the constant's own dimensions.
TensorView matrix(const WeightConstant& c, std::size_t rows, std::size_t columns) {
    return TensorView(c.blob.data.data(), DType::F16, {rows, columns});
}

// Returns a copy of its own, which stays valid whatever happens to the file's pages later.
std::vector<float> widened(const WeightConstant& c) {
    std::vector<float> values(static_cast<std::size_t>(c.elementCount()));
    toFloat(c.blob.data.data(), DType::F16, values.data(), values.size());
    return values;
}

// The first dimension counts the outputs and the others are folded into one input dimension. A
// convolution weight of shape [1280, 128, 3] has 491520 elements and becomes [1280, 384], so
// convolutions and plain layers share one form.
Linear linear(const LinearConstants& c) {
    const auto out = static_cast<std::size_t>(c.weight.shape.at(0));
    Linear l;
    l.weight = matrix(c.weight, out, static_cast<std::size_t>(c.weight.elementCount()) / out);
    if (c.bias) l.bias = widened(*c.bias);
    return l;
}

Norm norm(const NormConstants& c) {
    Norm n{widened(c.gamma), widened(c.beta)};
    // Some programs compute (x + beta) · gamma. Multiplying beta by gamma here turns that into x ·
    // gamma + beta, so users of Norm need a single formula. With gamma 2 and beta 3, beta becomes
    // 6, and x = 1 gives 8 either way.
    if (c.shiftBeforeScale) {
        for (std::size_t i = 0; i < n.beta.size(); ++i) n.beta[i] *= n.gamma[i];
    }
    return n;
}

Attention attention(const AttentionConstants& c) {
    return {linear(c.query), linear(c.key), linear(c.value), linear(c.out), static_cast<float>(c.scale)};
}

// `path` is what gets opened; `name` is the shorter form shown in error messages.
std::string readText(const fs::path& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WhisperModelError(name + ": missing or unreadable");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw WhisperModelError(name + ": cannot be read");
    return text.str();
}

// One program folder: its parsed program and its mapped weights.
struct ProgramFiles {
    MilProgram program;
    // Built over the bytes of a mapping held in the caller's list of files, so it must not be used
    // once that mapping is gone.
    std::unique_ptr<MilBlobStorage> storage;
};

// With `reads`: the weights are read through pread (FileReads.hpp) where they are checked, and
// *reads is made for the file.
ProgramFiles open(const fs::path& folder, const std::string& model, std::vector<MappedFile>& files,
                  Residency residency = Residency::Mapped, ComputePool* pool = nullptr,
                  std::unique_ptr<FileReads>* reads = nullptr) {
    const auto mil = model + "/model.mil";
    const auto bin = model + "/weights/weight.bin";
    ProgramFiles p;
    p.program = parseMilProgram(readText(folder / model / "model.mil", mil), mil);
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so it too ends
    // as a WhisperModelError naming the file.
    if (!fs::is_regular_file(folder / model / "weights" / "weight.bin", ec)) {
        throw WhisperModelError(bin + ": missing");
    }
    try {
        // The mapping goes into the caller's list because the weight views need it long after this
        // function returns.
        files.emplace_back(folder / model / "weights" / "weight.bin", residency, pool);
    } catch (const EngineError& e) {
        throw WhisperModelError(bin + ": " + e.what());
    }
    const auto& file = files.back();
    const auto bytes = file.bytes(0, file.size(), "the weights");
    p.storage = std::make_unique<MilBlobStorage>(bytes, bin);
    if (reads) {
        try {
            *reads = std::make_unique<FileReads>(folder / model / "weights" / "weight.bin", bytes);
        } catch (const EngineError& e) {
            throw WhisperModelError(bin + ": " + e.what());
        }
        // The storage gets a plain pointer while the caller keeps ownership, so *reads must live
        // as long as the storage reads through it.
        p.storage->readThrough(reads->get());
    }
    return p;
}

// [first; second; third] stacked, with their biases (zeros where one has none), or no bias.
PreparedMatmul stacked(ComputePool& pool, std::initializer_list<const Linear*> parts,
                       const PreparedMatmul::WeightBytes* read = nullptr) {
    // The biases must line up with the stacked rows. If Q and V have biases of 4 values and K has
    // none, the result is Q's 4, four zeros, then V's 4. When no part has a bias, the vector stays
    // empty.
    std::vector<TensorView> views;
    std::vector<float> bias;
    bool anyBias = false;
    for (const Linear* l : parts) {
        views.push_back(l->weight);
        anyBias = anyBias || !l->bias.empty();
    }
    if (anyBias)
        for (const Linear* l : parts) {
            if (l->bias.empty())
                bias.insert(bias.end(), l->weight.dim(0), 0.0f);
            else
                bias.insert(bias.end(), l->bias.begin(), l->bias.end());
        }
    return PreparedMatmul(pool, views, bias, read);
}

PreparedMatmul single(ComputePool& pool, const Linear& l, const PreparedMatmul::WeightBytes* read = nullptr) {
    return stacked(pool, {&l}, read);
}

// Gives back the resident pages of a view into one of the model's files (a copy's pages are gone;
// a mapping's, mostly never touched, go back to the page cache) and empties the view: only the
// prepared copy is read from now on. Views into anything else are left alone.
void releaseResident(TensorView& view, const std::vector<MappedFile>& files) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(view.data());
    const std::uintptr_t end = begin + view.byteSize();
    for (const MappedFile& file : files) {
        const auto bytes = file.bytes(0, file.size(), "the weights");
        const auto fileBegin = reinterpret_cast<std::uintptr_t>(bytes.data());
        // The view must lie wholly within one file. Views into the expanded buffers match none,
        // keep their address and are dealt with at the end of prepare.
        if (begin < fileBegin || end > fileBegin + bytes.size()) continue;
        // Rounds inwards to whole pages, since the pages at either end may hold a neighbour's
        // data. With 4096-byte pages, a view from 5000 to 20000 gives back 8192 to 16384.
        const std::uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
        // A view without a whole page, such as 5000 to 6000, gives first 8192 and last 4096; the
        // test keeps that difference from wrapping around. Dropped pages of an anonymous copy
        // would read as zeros afterwards, so nobody may still use the view.
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
        view = TensorView();
        return;
    }
}

}  // namespace

// Needs the mel, encoder and decoder weights and expanded_ to be filled already. The encoder's
// source weights cannot be used after it, so it can run only once per model.
void WhisperModel::prepare(ComputePool& pool, const FileReads& encoderReads) {
    auto& p = prepared_;
    // The encoder's weights are read from their file (its mapping never touched), the expanded
    // compressed ones from memory.
    const PreparedMatmul::WeightBytes fromFile = [&](const std::byte* at, std::size_t bytes, std::byte* out) {
        encoderReads.copy(at, bytes, out);
    };
    const TensorView dft[] = {mel_.dftReal, mel_.dftImag};
    p.dft = PreparedMatmul(pool, dft);
    p.filters = PreparedMatmul(pool, mel_.filters);
    p.conv1 = single(pool, encoder_.conv1, &fromFile);
    p.conv2 = single(pool, encoder_.conv2, &fromFile);
    // One matrix a chunk: a matrix whose prepared format cannot be cut is reordered by one thread,
    // so the layers' matrices are prepared side by side (each one's own pool calls run inline).
    p.encoder.resize(encoder_.layers.size());
    // Both vectors get their full size before the parallel loop, so each item writes to a slot of
    // its own and nothing is reallocated under another thread.
    p.crossKeyValue.resize(decoder_.layers.size());
    constexpr std::size_t perLayer = 4;
    // Items count four matrices per encoder layer, then one per decoder layer. With 32 layers each
    // there are 160 items: item 6 is fc1 of encoder layer 1, and item 130 is the cross-attention
    // matrix of decoder layer 2.
    pool.parallelFor(p.encoder.size() * perLayer + p.crossKeyValue.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t layer = item / perLayer;
            if (layer >= p.encoder.size()) {
                const auto& a = decoder_.layers[item - p.encoder.size() * perLayer].crossAttention;
                // No file reader is passed here: these weights belong to the decoder's file, while
                // encoderReads was made for the encoder's.
                p.crossKeyValue[item - p.encoder.size() * perLayer] = stacked(pool, {&a.key, &a.value});
                continue;
            }
            const auto& l = encoder_.layers[layer];
            auto& prepared = p.encoder[layer];
            switch (item % perLayer) {
                case 0:
                    prepared.queryKeyValue =
                        stacked(pool, {&l.attention.query, &l.attention.key, &l.attention.value}, &fromFile);
                    break;
                case 1: prepared.out = single(pool, l.attention.out, &fromFile); break;
                case 2: prepared.fc1 = single(pool, l.fc1, &fromFile); break;
                default: prepared.fc2 = single(pool, l.fc2, &fromFile); break;
            }
        }
    });

    // Added up after the parallel loop, when the sizes are final and no other thread writes.
    p.bytes = p.dft.bytes() + p.filters.bytes() + p.conv1.bytes() + p.conv2.bytes();
    for (const auto& l : p.encoder) p.bytes += l.queryKeyValue.bytes() + l.out.bytes() + l.fc1.bytes() + l.fc2.bytes();
    for (const auto& kv : p.crossKeyValue) p.bytes += kv.bytes();

    std::vector<Linear*> encoderWeights{&encoder_.conv1, &encoder_.conv2};
    for (auto& l : encoder_.layers)
        for (Linear* w : {&l.attention.query, &l.attention.key, &l.attention.value, &l.attention.out, &l.fc1, &l.fc2})
            encoderWeights.push_back(w);
    // Has to wait until every encoder matrix is prepared, because the loop above reads through
    // these views. Those that point into expanded_ come through unchanged.
    for (Linear* w : encoderWeights) releaseResident(w->weight, files_);

    // Compressed encoder weights were expanded into buffers of their own: only the prepared copy
    // is read from now on, so those buffers go, and the views into them are emptied.
    std::vector<TensorView> kept{mel_.dftReal, mel_.dftImag, mel_.filters, decoder_.tokens, decoder_.positions};
    for (const auto& l : decoder_.layers)
        for (const Attention* a : {&l.selfAttention, &l.crossAttention})
            for (const Linear* w : {&a->query, &a->key, &a->value, &a->out}) kept.push_back(w->weight);
    for (const auto& l : decoder_.layers) {
        kept.push_back(l.fc1.weight);
        kept.push_back(l.fc2.weight);
    }
    // Tests only where the view starts, which is enough as long as a view does not run across
    // buffers. An empty buffer contains nothing.
    const auto inside = [](const TensorView& view, const std::vector<std::uint16_t>& buffer) {
        const auto* begin = reinterpret_cast<const std::byte*>(buffer.data());
        return !buffer.empty() && view.data() >= begin && view.data() < begin + buffer.size() * sizeof(std::uint16_t);
    };
    for (auto& buffer : expanded_) {
        // A buffer is freed only if an encoder weight starts in it and no view still in use does.
        // This protects a buffer that the two sides share.
        const bool encoderOnly =
            std::any_of(encoderWeights.begin(), encoderWeights.end(), [&](const Linear* w) { return inside(w->weight, buffer); }) &&
            std::none_of(kept.begin(), kept.end(), [&](const TensorView& v) { return inside(v, buffer); });
        if (!encoderOnly) continue;
        // The views are emptied before their buffer is freed, so none is left dangling.
        for (Linear* w : encoderWeights)
            if (inside(w->weight, buffer)) w->weight = TensorView();
        // Swapping with a temporary really frees the memory, where clear() would keep the
        // capacity. The emptied entry stays in expanded_, so the loop over it remains valid.
        std::vector<std::uint16_t>().swap(buffer);
    }
}

std::unique_ptr<WhisperModel> WhisperModel::load(const fs::path& folder, ComputePool& pool) {
    std::unique_ptr<WhisperModel> model(new WhisperModel);
    auto& files = model->files_;
    files.reserve(3);  // the storages point into the mappings: they must not move
    // Declared outside the encoder's block because prepare reads the weights through it after that
    // block has ended.
    std::unique_ptr<FileReads> encoderReads;
    // Shared by the three mapping calls, so the unused names and expanded buffers of all the
    // programs collect in one place.
    MappedProgram report;
    auto& g = model->geometry_;

    {
        const std::string name = "MelSpectrogram.mlmodelc";
        auto p = open(folder, name, files);
        // The parsed program and its storage end with this block. The views made from `c` live on,
        // since their bytes belong to the model's files or to the expanded buffers.
        const auto c = mapMelSpectrogram(p.program.main(name + "/model.mil"), *p.storage, name, report, &pool);
        model->mel_ = {matrix(c.dftReal, 201, 400), matrix(c.dftImag, 201, 400),
                       matrix(c.filters, WhisperGeometry::melBins, 201), static_cast<float>(c.epsilon)};
    }
    {
        const std::string name = "AudioEncoder.mlmodelc";
        auto p = open(folder, name, files, Residency::Mapped, &pool, &encoderReads);
        const auto c = mapAudioEncoder(p.program.main(name + "/model.mil"), *p.storage, name, g, report, &pool);
        auto& e = model->encoder_;
        e.conv1 = linear(c.conv1);
        e.conv2 = linear(c.conv2);
        const auto channelMajor = widened(c.positions);  // [d, 1500]
        const auto d = static_cast<std::size_t>(g.width);
        const std::size_t t = WhisperGeometry::encoderPositions;
        e.positions.resize(d * t);
        // Transposes the positions so that the values of one position lie together. With d = 1280,
        // channel 2 of position 1 moves from index 2 · 1500 + 1 = 3001 to 1 · 1280 + 2 = 1282.
        for (std::size_t ch = 0; ch < d; ++ch) {
            for (std::size_t i = 0; i < t; ++i) e.positions[i * d + ch] = channelMajor[ch * t + i];
        }
        for (const auto& l : c.layers) {
            // Filled by position: the order must follow the fields of EncoderLayer. Two swapped
            // norms or linears would still compile.
            e.layers.push_back({norm(l.attentionNorm), attention(l.attention), norm(l.mlpNorm), linear(l.fc1),
                                linear(l.fc2)});
        }
        e.finalNorm = norm(c.finalNorm);
    }
    {
        const std::string name = "TextDecoder.mlmodelc";
        auto p = open(folder, name, files, Residency::HugePageCopy, &pool);
        const auto c = mapTextDecoder(p.program.main(name + "/model.mil"), *p.storage, name, g, report, &pool);
        auto& dec = model->decoder_;
        const auto d = static_cast<std::size_t>(g.width);
        // This view and the positions are not emptied by prepare, so the decoder's mapping must
        // stay in files_ for the model's lifetime.
        dec.tokens = matrix(c.tokens, WhisperGeometry::vocabulary, d);
        dec.positions = matrix(c.positions, WhisperGeometry::cachePositions, d);
        for (const auto& l : c.layers) {
            // The order must follow the fields of DecoderLayer, where self-attention and
            // cross-attention have the same type and could be swapped unnoticed.
            dec.layers.push_back({norm(l.selfAttentionNorm), attention(l.selfAttention), norm(l.crossAttentionNorm),
                                  attention(l.crossAttention), norm(l.mlpNorm), linear(l.fc1), linear(l.fc2)});
        }
        dec.finalNorm = norm(c.finalNorm);
        if (c.logitsBias) dec.logitsBias = widened(*c.logitsBias);
    }
    model->unused_ = std::move(report.unused);
    // Moving the outer vector hands over the inner buffers without relocating their values, so the
    // views stay valid. It must come before prepare, which looks through expanded_ for buffers to
    // free.
    model->expanded_ = std::move(report.expanded);  // the views of compressed roles point into it
    try {
        model->prepare(pool, *encoderReads);
    } catch (const EngineError& e) {
        throw WhisperModelError(std::string("preparing the weights: ") + e.what());
    }
    return model;
}

}  // namespace lark::engines::whisper
