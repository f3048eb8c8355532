/*
 * Turns a model folder's JSON settings into a checked QwenConfig, or throws an EngineError that
 * names the source. read() loads the file and hands the document to parse(), which does most
 * lookups through a Reader. The order inside parse() matters: the sizes are bounded first, the
 * layer count then yields the matrix paths, and these decide which overrides are known and which
 * input widths each group size must divide.
 */
#include "engines/qwen/QwenConfig.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "engines/compute/EngineError.hpp"

namespace lark::engines::qwen {

namespace {

using nlohmann::json;

// What the 4-bit kernels run: MLX's group sizes with 4 bits.
bool kernelsRun(const Quantization& q) {
    return q.bits == 4 && (q.groupSize == 32 || q.groupSize == 64 || q.groupSize == 128);
}

// Holds references only, so it must not outlive the document and the source name given to parse().
// The checks share fault(), which puts the source in front of the message.
struct Reader {
    const json& root;
    const std::string& source;

    EngineError fault(const std::string& what) const {
        return EngineError(fmt::format("{}: {}", source, what));
    }

    // A count from 1 to `most`, refused before anything is sized by it.
    int positive(const char* key, std::int64_t most = 1 << 30) const {
        const auto it = root.find(key);
        if (it == root.end()) throw fault(fmt::format("'{}' is missing", key));
        // nlohmann stores a non-negative integer as unsigned, so the tests here and below compare
        // in the stored type: read as signed, a value beyond the int64 range would turn negative.
        // A float such as 32.0 is refused as well.
        if (!it->is_number_integer() || (it->is_number_unsigned() ? it->get<std::uint64_t>() == 0 : it->get<std::int64_t>() <= 0)) {
            throw fault(fmt::format("'{}' is not a positive count: {}", key, it->dump()));
        }
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() > static_cast<std::uint64_t>(most) : it->get<std::int64_t>() > most) {
            throw fault(fmt::format("'{}' is {}: more than the {} this runtime runs", key, it->dump(), most));
        }
        // The value fits an int because the bounds parse() passes, and the default, are at most 1
        // << 30.
        return it->get<int>();
    }

    double number(const char* key, double fallback) const {
        const auto it = root.find(key);
        if (it == root.end()) return fallback;
        // The negated comparison makes NaN fail too. The fallback covers a missing key only: an
        // explicit null is refused.
        if (!it->is_number() || !(it->get<double>() > 0)) {
            throw fault(fmt::format("'{}' is not a positive number: {}", key, it->dump()));
        }
        return it->get<double>();
    }

    // Refuses a setting that is present and not one of the values the runtime runs.
    void absentOr(const char* key, std::initializer_list<json> accepted, const char* why) const {
        const auto it = root.find(key);
        if (it == root.end()) return;
        // JSON equality respects types: the string "false" does not match false, and null passes
        // only where nullptr is listed.
        for (const auto& value : accepted) {
            if (*it == value) return;
        }
        throw fault(fmt::format("'{}' is {}: {}", key, it->dump(), why));
    }

    // Serves the default block and the overrides alike. Both numbers are required each time, so an
    // override inherits neither from the defaults; whether the kernels run the pair is left for
    // the caller to check.
    Quantization quantization(const json& block, const std::string& where) const {
        const auto bits = block.find("bits");
        const auto group = block.find("group_size");
        if (bits == block.end() || !bits->is_number_integer() || group == block.end() ||
            !group->is_number_integer()) {
            throw fault(fmt::format("{} needs integer 'bits' and 'group_size'", where));
        }
        const auto mode = block.find("mode");
        // A missing mode counts as affine, in an override too, whatever the default block says.
        if (mode != block.end() && *mode != "affine") {
            throw fault(fmt::format("{} uses the quantisation mode {}: only affine is supported",
                                    where, mode->dump()));
        }
        return Quantization{group->get<int>(), bits->get<int>()};
    }
};

}  // namespace

// Needs layerCount to be set. The embedding comes first, then seven matrices per layer: 2 layers
// give 1 + 2 × 7 = 15 paths. parse() matches overrides against these strings and picks input
// widths by their endings, so a renamed path affects both.
std::vector<std::string> QwenConfig::matrixPaths() const {
    std::vector<std::string> paths{"model.embed_tokens"};
    for (int n = 0; n < layerCount; ++n) {
        const auto layer = fmt::format("model.layers.{}.", n);
        for (const char* name : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                                 "self_attn.o_proj", "mlp.gate_proj", "mlp.up_proj",
                                 "mlp.down_proj"}) {
            paths.push_back(layer + name);
        }
    }
    return paths;
}

Quantization QwenConfig::quantizationFor(std::string_view path) const {
    // The map's transparent std::less<> allows this lookup by string_view without building a
    // std::string.
    const auto it = overrides.find(path);
    if (it == overrides.end()) return quantization;
    return it->second;
}

QwenConfig QwenConfig::parse(const json& root, const std::string& source) {
    const Reader r{root, source};
    if (!root.is_object()) throw r.fault("not a JSON object");

    const auto type = root.find("model_type");
    if (type == root.end() || *type != "qwen3") {
        throw r.fault(fmt::format("'model_type' is {}: only the dense \"qwen3\" model runs here",
                                  type == root.end() ? "missing" : type->dump()));
    }
    r.absentOr("hidden_act", {"silu"}, "only SiLU is supported");
    r.absentOr("attention_bias", {false}, "attention biases are not supported");
    r.absentOr("rope_scaling", {nullptr}, "rope scaling is not supported");
    r.absentOr("tie_word_embeddings", {true},
               "only tied embeddings are supported (the logits use the embedding)");
    r.absentOr("use_sliding_window", {false}, "sliding-window attention is not supported");

    QwenConfig c;
    c.hiddenSize = r.positive("hidden_size", maxHidden);
    c.intermediateSize = r.positive("intermediate_size", maxIntermediate);
    c.layerCount = r.positive("num_hidden_layers", maxLayers);
    c.headCount = r.positive("num_attention_heads", maxHidden);
    c.kvHeadCount = root.contains("num_key_value_heads") ? r.positive("num_key_value_heads", maxHidden)
                                                         : c.headCount;
    // Without 'head_dim' this is an integer division: 1024 over 16 heads gives 64, while more
    // heads than hidden dimensions give 0, which the next check refuses.
    c.headDim = root.contains("head_dim") ? r.positive("head_dim", maxHidden) : c.hiddenSize / c.headCount;
    if (c.headDim == 0) {
        throw r.fault(fmt::format("{} attention heads leave no dimension of the hidden size {}", c.headCount,
                                  c.hiddenSize));
    }
    // the attention widths, which the runtime computes in int, stay within the same bound
    for (const auto& [key, heads] : {std::pair{"num_attention_heads", c.headCount}, std::pair{"num_key_value_heads", c.kvHeadCount}}) {
        // Widened before multiplying: 65536 heads of 65536 dimensions pass the separate bounds,
        // but their product is 2^32, which an int cannot hold.
        if (std::int64_t{heads} * c.headDim > maxIntermediate) {
            throw r.fault(fmt::format("'{}' {} of {} dimensions is wider than the {} this runtime runs", key, heads,
                                      c.headDim, maxIntermediate));
        }
    }
    c.vocabSize = r.positive("vocab_size", maxVocabulary);
    c.rmsNormEps = r.number("rms_norm_eps", 1e-6);
    c.ropeTheta = r.number("rope_theta", 10000.0);
    c.maxPositions = root.contains("max_position_embeddings")
                         ? r.positive("max_position_embeddings")
                         : 1 << 30;
    // kvHeadCount is at least 1 by now, so the remainder is defined. 16 heads over 8 leave 0, two
    // heads to each key-value head; 4 over 8 leave 4, so having more key-value heads than heads is
    // refused too.
    if (c.headCount % c.kvHeadCount != 0) {
        throw r.fault(fmt::format("{} attention heads cannot share {} key-value heads",
                                  c.headCount, c.kvHeadCount));
    }
    // RoPE rotates the dimensions of a head in pairs, so none may be left over.
    if (c.headDim % 2 != 0) throw r.fault(fmt::format("'head_dim' {} is odd", c.headDim));

    // A null or non-integer value is passed over and leaves bosTokenId empty, whereas a bad
    // 'eos_token_id' below fails the load.
    if (const auto bos = root.find("bos_token_id"); bos != root.end() && bos->is_number_integer()) {
        c.bosTokenId = bos->get<int>();
    }
    if (const auto eos = root.find("eos_token_id"); eos != root.end()) {
        // A single id is wrapped in an array so that both forms take the same checks. A missing
        // key leaves the list empty, but null becomes [null] and is refused.
        const json ids = eos->is_array() ? *eos : json::array({*eos});
        for (const auto& id : ids) {
            if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
                id.get<std::int64_t>() >= c.vocabSize) {
                throw r.fault(fmt::format("'eos_token_id' holds {}, not a token of the vocabulary",
                                          id.dump()));
            }
            c.eosTokenIds.push_back(id.get<int>());
        }
    }

    const auto block = root.find("quantization");
    if (block == root.end() || !block->is_object()) {
        throw r.fault("no 'quantization' block: only the 4-bit MLX weights are supported");
    }
    c.quantization = r.quantization(*block, "'quantization'");
    if (!kernelsRun(c.quantization)) {
        throw r.fault(fmt::format("'quantization' is {} bits in groups of {}: only 4 bits in "
                                  "groups of 32, 64 or 128 are supported",
                                  c.quantization.bits, c.quantization.groupSize));
    }
    const auto paths = c.matrixPaths();
    // Built from the layer count read above: with 36 layers the paths end at layer 35, so an
    // override for layer 36 is refused.
    const std::set<std::string, std::less<>> known(paths.begin(), paths.end());
    for (const auto& [key, value] : block->items()) {
        if (key == "bits" || key == "group_size" || key == "mode") continue;
        const auto where = fmt::format("the quantisation override for '{}'", key);
        if (!known.contains(key)) {
            throw r.fault(fmt::format("{} names no matrix of this model", where));
        }
        // Tested before the object check so that false, a valid MLX setting, gets a message of its
        // own.
        if (value == false) {
            throw r.fault(fmt::format(
                "{} leaves it unquantised: only 4-bit matrices are supported", where));
        }
        if (!value.is_object()) throw r.fault(fmt::format("{} is not an object", where));
        const auto q = r.quantization(value, where);
        if (!kernelsRun(q)) {
            throw r.fault(fmt::format("{} asks for {} bits in groups of {}: only 4 bits in groups "
                                      "of 32, 64 or 128 are supported",
                                      where, q.bits, q.groupSize));
        }
        c.overrides.emplace(key, q);
    }
    // Runs after the overrides are stored, since each path must divide by its own group size: 1056
    // inputs pass in groups of 32 (33 groups) but fail in groups of 64 (32 left over). The head
    // product below cannot overflow, as it was bounded earlier.
    for (const auto& path : paths) {
        const auto q = c.quantizationFor(path);
        const int in = path.ends_with("o_proj")      ? c.headCount * c.headDim
                       : path.ends_with("down_proj") ? c.intermediateSize
                                                     : c.hiddenSize;
        if (in % q.groupSize != 0) {
            throw r.fault(fmt::format("'{}' has {} inputs, not a multiple of the group size {}",
                                      path, in, q.groupSize));
        }
    }
    return c;
}

QwenConfig QwenConfig::read(const std::filesystem::path& file) {
    const std::string source = file.string();
    return readingFile(source, [&] {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw EngineError(fmt::format("{}: cannot be read", source));
        json root;
        // Only the JSON parsing sits inside the try, so a refusal by parse() below keeps its own
        // message and is not reported as invalid JSON.
        try {
            root = json::parse(in);
        } catch (const json::exception& e) {
            throw EngineError(fmt::format("{}: not valid JSON ({})", source, e.what()));
        }
        return parse(root, source);
    });
}

}  // namespace lark::engines::qwen
