/*
 * Checks a mapped weight file against the config and assembles the model's weights from it.
 * expectedTensors() turns the config into a table of names, types and shapes, and Binder compares
 * the file with that table in both directions before anything is looked up for use. bind() wraps
 * the work in readingFile(), and bindChecked() fixes the order: shapes, then finite values, then
 * the matrices and norms. That order matters because the later steps use lookups without testing
 * for a missing tensor.
 */
#include "engines/qwen/QwenWeights.hpp"

#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engines/compute/Convert.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/FiniteCheck.hpp"

namespace lark::engines::qwen {

namespace {

// The model's float type, read from the embedding's scales.
DType floatTypeOf(const SafetensorsFile& file) {
    // Runs while Binder is being constructed, before check(), so it has to handle a missing tensor
    // itself. The type found here becomes the expected type of all scales, biases and norms: with
    // BF16 scales here, an F16 norm elsewhere is refused by check().
    const auto* scales = file.find("model.embed_tokens.scales");
    if (!scales) {
        throw EngineError(fmt::format("{}: tensor 'model.embed_tokens.scales' is missing",
                                      file.path().string()));
    }
    if (scales->dtype != DType::BF16 && scales->dtype != DType::F16) {
        throw EngineError(fmt::format("{}: tensor 'model.embed_tokens.scales' is {}: the scales "
                                      "must be BF16 or F16",
                                      file.path().string(), dtypeName(scales->dtype)));
    }
    return scales->dtype;
}

// The binding of each tensor, once the file is checked against what the config implies.
class Binder {
public:
    Binder(const QwenConfig& config, const SafetensorsFile& file)
        : config_(config), file_(file), expected_(expectedTensors(config, floatTypeOf(file))) {}

    // Every tensor of the file expected, every expected tensor present and of its shape.
    void check() const {
        // This direction catches extra tensors, the loop after it missing or different ones;
        // together they make the two sets of names equal.
        for (const auto& [name, tensor] : file_.tensors()) {
            if (!expected_.contains(name)) {
                throw fault(fmt::format("unexpected tensor '{}' ({}): not part of this model",
                                        name, SafetensorsFile::describe(tensor.dtype,
                                                                        tensor.shape)));
            }
        }
        for (const auto& [name, want] : expected_) {
            const auto* tensor = file_.find(name);
            if (!tensor) {
                throw fault(fmt::format("tensor '{}' ({}) is missing", name,
                                        SafetensorsFile::describe(want.dtype, want.shape)));
            }
            // Shapes compare by rank, order and size, so a transposed matrix is refused even
            // though it holds the same number of elements.
            if (tensor->dtype != want.dtype || tensor->shape != want.shape) {
                throw fault(fmt::format("tensor '{}' is {}, expected {}", name,
                                        SafetensorsFile::describe(tensor->dtype, tensor->shape),
                                        SafetensorsFile::describe(want.dtype, want.shape)));
            }
        }
    }

    // Every float tensor (scales, biases, norms) holds finite values only.
    void checkFinite() const {
        for (const auto& [name, tensor] : file_.tensors()) {
            // The U32 tensors hold packed codes, for which any bit pattern is a valid number.
            if (tensor.dtype != DType::BF16 && tensor.dtype != DType::F16) continue;
            const auto bad = firstNonFinite(tensor.data, tensor.dtype, static_cast<std::size_t>(tensor.byteSize / 2));
            if (!bad) continue;
            std::uint16_t bits;
            // Copied out byte by byte because a tensor starts wherever the header places it, which
            // need not be an even address.
            std::memcpy(&bits, tensor.data + 2 * *bad, 2);
            // The value is already known to be non-finite, so its mantissa decides: zero is an
            // infinity, anything else a NaN. BF16 has 7 mantissa bits, F16 has 10. For BF16,
            // 0x7F80 & 0x7F is 0, an infinity, while 0x7FC0 & 0x7F is 0x40, a NaN.
            const bool nan = (bits & (tensor.dtype == DType::BF16 ? 0x7F : 0x3FF)) != 0;
            throw fault(fmt::format("tensor '{}' holds {} at element {}: the weights are damaged", name,
                                    nan ? "a NaN" : "an infinity", *bad));
        }
    }

    // Call only after check() has passed, since the three lookups are dereferenced untested. The
    // group size is asked for by path because the config may quantise one matrix differently from
    // the rest.
    QuantizedMatrix matrix(const std::string& path) const {
        const auto* weight = file_.find(path + ".weight");
        return QuantizedMatrix(weight->view(), file_.find(path + ".scales")->view(),
                               file_.find(path + ".biases")->view(),
                               static_cast<std::size_t>(config_.quantizationFor(path).groupSize));
    }

    std::vector<float> norm(const std::string& name) const {
        const auto* tensor = file_.find(name);
        // check() has confirmed a single dimension, so shape[0] is the element count. The values
        // are widened into a vector of their own and no longer depend on the mapping.
        std::vector<float> values(tensor->shape[0]);
        toFloat(tensor->data, tensor->dtype, values.data(), values.size());
        return values;
    }

    // Returns the error instead of throwing it, so that `throw` stays visible at the call site.
    EngineError fault(const std::string& what) const {
        return EngineError(fmt::format("{}: {}", file_.path().string(), what));
    }

private:
    // Held by reference: a Binder must not outlive the config and file it was given, which
    // bindChecked() meets by keeping it local.
    const QwenConfig& config_;
    const SafetensorsFile& file_;
    std::map<std::string, TensorSpec> expected_;
};

}  // namespace

std::map<std::string, TensorSpec> expectedTensors(const QwenConfig& config, DType floatType) {
    const auto hidden = static_cast<std::size_t>(config.hiddenSize);
    const auto inter = static_cast<std::size_t>(config.intermediateSize);
    const auto headDim = static_cast<std::size_t>(config.headDim);
    const auto qOut = static_cast<std::size_t>(config.headCount) * headDim;
    const auto kvOut = static_cast<std::size_t>(config.kvHeadCount) * headDim;
    const auto vocab = static_cast<std::size_t>(config.vocabSize);

    std::map<std::string, TensorSpec> expected;
    auto matrix = [&](const std::string& path, std::size_t rows, std::size_t cols) {
        const auto q = config.quantizationFor(path);
        const auto groups = cols / static_cast<std::size_t>(q.groupSize);
        // The packed width counts 32-bit words: 2560 columns at 4 bits are 2560 · 4 / 32 = 320
        // words per row, and groups of 64 give 40 scales and 40 biases. Any change here must match
        // how QuantizedMatrix reads its rows.
        expected[path + ".weight"] = {DType::U32, {rows, cols * static_cast<std::size_t>(q.bits) / 32}};
        expected[path + ".scales"] = {floatType, {rows, groups}};
        expected[path + ".biases"] = {floatType, {rows, groups}};
    };
    auto norm = [&](const std::string& name, std::size_t size) {
        expected[name] = {floatType, {size}};
    };
    matrix("model.embed_tokens", vocab, hidden);
    // A layer adds 4 norms and 7 matrices of 3 tensors, 25 in all. With the embedding's 3 and the
    // final norm, 36 layers come to 36 · 25 + 4 = 904.
    for (int n = 0; n < config.layerCount; ++n) {
        const auto p = fmt::format("model.layers.{}.", n);
        norm(p + "input_layernorm.weight", hidden);
        norm(p + "post_attention_layernorm.weight", hidden);
        norm(p + "self_attn.q_norm.weight", headDim);
        norm(p + "self_attn.k_norm.weight", headDim);
        matrix(p + "self_attn.q_proj", qOut, hidden);
        matrix(p + "self_attn.k_proj", kvOut, hidden);
        matrix(p + "self_attn.v_proj", kvOut, hidden);
        // Shapes are [out, in], so this matrix is the reverse of q_proj. The two widths need not
        // agree: 32 heads of 128 make 4096, whatever the hidden size is.
        matrix(p + "self_attn.o_proj", hidden, qOut);
        matrix(p + "mlp.gate_proj", inter, hidden);
        matrix(p + "mlp.up_proj", inter, hidden);
        matrix(p + "mlp.down_proj", hidden, inter);
    }
    norm("model.norm.weight", hidden);
    return expected;
}

// The finite check and the norms read the mapped data itself, so the whole binding runs inside
// readingFile() under the file's path.
QwenWeights QwenWeights::bind(const QwenConfig& config, const SafetensorsFile& file) {
    return readingFile(file.path().string(), [&] { return bindChecked(config, file); });
}

QwenWeights QwenWeights::bindChecked(const QwenConfig& config, const SafetensorsFile& file) {
    const Binder b(config, file);
    // Must come first: it guarantees that the names looked up below exist with the right type and
    // shape.
    b.check();
    b.checkFinite();

    std::vector<LayerWeights> layers;
    // Built by number, because the order of names would put layer 10 before layer 2. The index in
    // this vector is also the layer index forward() uses for the cache.
    for (int n = 0; n < config.layerCount; ++n) {
        const auto p = fmt::format("model.layers.{}.", n);
        // Designated initialisers must follow the order in which LayerWeights declares its
        // members.
        layers.push_back(LayerWeights{
            .inputNorm = b.norm(p + "input_layernorm.weight"),
            .q = b.matrix(p + "self_attn.q_proj"),
            .k = b.matrix(p + "self_attn.k_proj"),
            .v = b.matrix(p + "self_attn.v_proj"),
            .o = b.matrix(p + "self_attn.o_proj"),
            .qNorm = b.norm(p + "self_attn.q_norm.weight"),
            .kNorm = b.norm(p + "self_attn.k_norm.weight"),
            .postAttentionNorm = b.norm(p + "post_attention_layernorm.weight"),
            .gate = b.matrix(p + "mlp.gate_proj"),
            .up = b.matrix(p + "mlp.up_proj"),
            .down = b.matrix(p + "mlp.down_proj"),
        });
    }
    return QwenWeights{.embedding = b.matrix("model.embed_tokens"),
                       .layers = std::move(layers),
                       .finalNorm = b.norm("model.norm.weight")};
}

}  // namespace lark::engines::qwen
