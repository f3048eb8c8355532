#include "engines/whisper/WhisperModel.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "engines/compute/Convert.hpp"
#include "engines/whisper/MilProgram.hpp"
#include "engines/whisper/WhisperModelError.hpp"

namespace lark::engines::whisper {

namespace fs = std::filesystem;

namespace {

TensorView matrix(const WeightConstant& c, std::size_t rows, std::size_t columns) {
    return TensorView(c.blob.data.data(), DType::F16, {rows, columns});
}

std::vector<float> widened(const WeightConstant& c) {
    std::vector<float> values(static_cast<std::size_t>(c.elementCount()));
    toFloat(c.blob.data.data(), DType::F16, values.data(), values.size());
    return values;
}

Linear linear(const LinearConstants& c) {
    const auto out = static_cast<std::size_t>(c.weight.shape.at(0));
    Linear l;
    l.weight = matrix(c.weight, out, static_cast<std::size_t>(c.weight.elementCount()) / out);
    if (c.bias) l.bias = widened(*c.bias);
    return l;
}

Norm norm(const NormConstants& c) {
    Norm n{widened(c.gamma), widened(c.beta)};
    if (c.shiftBeforeScale) {
        for (std::size_t i = 0; i < n.beta.size(); ++i) n.beta[i] *= n.gamma[i];
    }
    return n;
}

Attention attention(const AttentionConstants& c) {
    return {linear(c.query), linear(c.key), linear(c.value), linear(c.out), static_cast<float>(c.scale)};
}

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
    std::unique_ptr<MilBlobStorage> storage;
};

ProgramFiles open(const fs::path& folder, const std::string& model, std::vector<MappedFile>& files) {
    const auto mil = model + "/model.mil";
    const auto bin = model + "/weights/weight.bin";
    ProgramFiles p;
    p.program = parseMilProgram(readText(folder / model / "model.mil", mil), mil);
    std::error_code ec;
    if (!fs::is_regular_file(folder / model / "weights" / "weight.bin", ec)) {
        throw WhisperModelError(bin + ": missing");
    }
    try {
        files.emplace_back(folder / model / "weights" / "weight.bin");
    } catch (const EngineError& e) {
        throw WhisperModelError(bin + ": " + e.what());
    }
    const auto& file = files.back();
    p.storage = std::make_unique<MilBlobStorage>(file.bytes(0, file.size(), "the weights"), bin);
    return p;
}

}  // namespace

std::unique_ptr<WhisperModel> WhisperModel::load(const fs::path& folder) {
    std::unique_ptr<WhisperModel> model(new WhisperModel);
    auto& files = model->files_;
    files.reserve(3);  // the storages point into the mappings: they must not move
    MappedProgram report;
    auto& g = model->geometry_;

    {
        const std::string name = "MelSpectrogram.mlmodelc";
        auto p = open(folder, name, files);
        const auto c = mapMelSpectrogram(p.program.main(name + "/model.mil"), *p.storage, name, report);
        model->mel_ = {matrix(c.dftReal, 201, 400), matrix(c.dftImag, 201, 400),
                       matrix(c.filters, WhisperGeometry::melBins, 201), static_cast<float>(c.epsilon)};
    }
    {
        const std::string name = "AudioEncoder.mlmodelc";
        auto p = open(folder, name, files);
        const auto c = mapAudioEncoder(p.program.main(name + "/model.mil"), *p.storage, name, g, report);
        auto& e = model->encoder_;
        e.conv1 = linear(c.conv1);
        e.conv2 = linear(c.conv2);
        const auto channelMajor = widened(c.positions);  // [d, 1500]
        const auto d = static_cast<std::size_t>(g.width);
        const std::size_t t = WhisperGeometry::encoderPositions;
        e.positions.resize(d * t);
        for (std::size_t ch = 0; ch < d; ++ch) {
            for (std::size_t i = 0; i < t; ++i) e.positions[i * d + ch] = channelMajor[ch * t + i];
        }
        for (const auto& l : c.layers) {
            e.layers.push_back({norm(l.attentionNorm), attention(l.attention), norm(l.mlpNorm), linear(l.fc1),
                                linear(l.fc2)});
        }
        e.finalNorm = norm(c.finalNorm);
    }
    {
        const std::string name = "TextDecoder.mlmodelc";
        auto p = open(folder, name, files);
        const auto c = mapTextDecoder(p.program.main(name + "/model.mil"), *p.storage, name, g, report);
        auto& dec = model->decoder_;
        const auto d = static_cast<std::size_t>(g.width);
        dec.tokens = matrix(c.tokens, WhisperGeometry::vocabulary, d);
        dec.positions = matrix(c.positions, WhisperGeometry::cachePositions, d);
        for (const auto& l : c.layers) {
            dec.layers.push_back({norm(l.selfAttentionNorm), attention(l.selfAttention), norm(l.crossAttentionNorm),
                                  attention(l.crossAttention), norm(l.mlpNorm), linear(l.fc1), linear(l.fc2)});
        }
        dec.finalNorm = norm(c.finalNorm);
        if (c.logitsBias) dec.logitsBias = widened(*c.logitsBias);
    }
    model->unused_ = std::move(report.unused);
    model->expanded_ = std::move(report.expanded);  // the views of compressed roles point into it
    return model;
}

}  // namespace lark::engines::whisper
