// The safetensors reader, config.json and the binding of every tensor: what the loader accepts
// and, above all, what it refuses and how it says so.
#include <functional>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/compute/EngineError.hpp"
#include "engines/qwen/QwenConfig.hpp"
#include "engines/qwen/QwenWeights.hpp"
#include "engines/qwen/SafetensorsFile.hpp"
#include "TinyQwen.hpp"

namespace lark::engines::qwen {
namespace {

using ::testing::HasSubstr;
using test::SafetensorsParts;
using test::TempFolder;

// Parses the file anew on each call, so a test can change its copy without touching another
// case's.
nlohmann::json tinyConfig() {
    std::ifstream in(test::tinyModel() / "config.json");
    return nlohmann::json::parse(in);
}

TEST(SafetensorsFile, ReadsTheMlxLayoutWithItsOddHeaderAndUnalignedTensors) {
    const SafetensorsFile file(test::tinyModel() / "model.safetensors");
    // The data begins after the 8-byte length and the header itself, so its offset is odd exactly
    // when the header length is.
    EXPECT_EQ(file.dataOffset() % 2, 1u) << "the header length is odd, as in the real file";
    EXPECT_EQ(file.metadata().at("format"), "mlx");
    // Three tensors for the embedding (weight, scales, biases), 25 for each of the two layers and
    // one final norm: 54. A layer's 25 are seven matrices of three tensors each and four norms.
    EXPECT_EQ(file.tensors().size(), 3u + 2u * 25u + 1u);

    const auto* embedding = file.find("model.embed_tokens.weight");
    ASSERT_NE(embedding, nullptr);
    EXPECT_EQ(embedding->dtype, DType::U32);
    // The shape counts packed 32-bit words, not columns: 32 words of eight 4-bit codes are the 256
    // columns of a row.
    EXPECT_EQ(embedding->shape, (std::vector<std::size_t>{151936, 32}));
    EXPECT_EQ(embedding->byteSize, 151936u * 32u * 4u);
    // Counts the tensors whose address in memory is no multiple of 4. At least one must exist, or
    // the tiny model would not exercise the unaligned reads that such a layout demands.
    std::size_t unaligned = 0;
    for (const auto& [name, tensor] : file.tensors()) {
        unaligned += reinterpret_cast<std::uintptr_t>(tensor.data) % 4 != 0;
    }
    EXPECT_GT(unaligned, 0u);
}

// Each case writes one damaged file, and opening it must throw an EngineError that holds both the
// expected fragment and the path of the file.
TEST(SafetensorsFile, RefusesBrokenContainersNamingTheFault) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        const char* message;
    };
    const auto original = test::tinyModel() / "model.safetensors";
    // Turns a change to the parsed parts into a function that writes the changed file. The change
    // is captured by value, since the parameter is gone by the time the case runs; the original
    // path is captured by reference and outlives the cases.
    auto rewrite = [&](std::function<void(SafetensorsParts&)> change) {
        return [&original, change](const std::filesystem::path& file) {
            auto parts = SafetensorsParts::read(original);
            change(parts);
            parts.write(file);
        };
    };
    // Writes the bytes as they are, for files too broken to be expressed as a header and data.
    auto rawBytes = [](std::string bytes) {
        return [bytes](const std::filesystem::path& file) {
            std::ofstream(file, std::ios::binary) << bytes;
        };
    };
    // The raw files begin with a little-endian 64-bit header length. The literals with zero bytes
    // need an explicit size, or the string would end at the first zero. In the second case ff ff
    // reads as 65535 in a file of 8 + 2 bytes; in the third the length 5 matches the five bytes
    // that follow, so only the JSON is at fault.
    const Case cases[] = {
        {"a file shorter than the header length", rawBytes("abc"),
         "too short for the header length"},
        {"a header length past the end",
         rawBytes(std::string("\xff\xff\x00\x00\x00\x00\x00\x00{}", 10)),
         "the header length 65535 runs past the end of the file (10 bytes)"},
        {"a header that is not JSON", rawBytes(std::string("\x05\0\0\0\0\0\0\0{\"a\":", 13)),
         "the header is not valid JSON"},
        {"a truncated data buffer",
         [&](const std::filesystem::path& file) {
             auto parts = SafetensorsParts::read(original);
             // The header keeps its offsets, so the last of them now point up to 1000 bytes past
             // the end of the data.
             parts.data.resize(parts.data.size() - 1000);
             parts.write(file);
         },
         "the file is truncated"},
        {"a byte range that does not fit the shape", rewrite([](SafetensorsParts& p) {
             // 128 elements of two bytes need 256 bytes, while the untouched offsets still span
             // the 512 bytes of 256 elements.
             p.header["model.norm.weight"]["shape"] = {128};
         }),
         "tensor 'model.norm.weight': BF16 [128] needs 256 bytes"},
        {"an unknown dtype", rewrite([](SafetensorsParts& p) {
             p.header["model.norm.weight"]["dtype"] = "F8_E4M3";
         }),
         "tensor 'model.norm.weight': unsupported dtype F8_E4M3"},
        {"overlapping tensors", rewrite([](SafetensorsParts& p) {
             // Both norms have the same shape and type, so the borrowed range fits the shape and
             // only the sharing of bytes is left to refuse.
             p.header["model.layers.0.input_layernorm.weight"]["data_offsets"] =
                 p.header["model.layers.0.post_attention_layernorm.weight"]["data_offsets"];
         }),
         "overlap"},
        {"an entry without offsets", rewrite([](SafetensorsParts& p) {
             p.header["model.norm.weight"].erase("data_offsets");
         }),
         "tensor 'model.norm.weight': no data_offsets"},
    };
    // ADD_FAILURE records the failure without leaving the loop, so one accepted file does not hide
    // the cases after it. An exception of another type is not caught here and fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder.path() / "model.safetensors";
        c.damage(file);
        try {
            SafetensorsFile opened(file);
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_THAT(e.what(), HasSubstr(file.string()));
        }
    }
}

// The expected numbers are those of the tiny model, on which the shapes in the other tests rest: 4
// heads of 64 make the hidden size of 256, and the 2 key-value heads make 128.
TEST(QwenConfig, ReadsTheSettingsAndTheQuantizationBlock) {
    const auto c = QwenConfig::read(test::tinyModel() / "config.json");
    EXPECT_EQ(c.hiddenSize, 256);
    EXPECT_EQ(c.intermediateSize, 512);
    EXPECT_EQ(c.layerCount, 2);
    EXPECT_EQ(c.headCount, 4);
    EXPECT_EQ(c.kvHeadCount, 2);
    EXPECT_EQ(c.headDim, 64);
    EXPECT_EQ(c.vocabSize, 151936);
    EXPECT_DOUBLE_EQ(c.ropeTheta, 5e6);
    EXPECT_DOUBLE_EQ(c.rmsNormEps, 1e-6);
    EXPECT_EQ(c.eosTokenIds, std::vector<int>{151645});
    // The group size comes first, then the bits.
    EXPECT_EQ(c.quantization, (Quantization{64, 4}));
}

// Each case makes a single change to a config that is otherwise accepted, so the message must come
// from that change.
TEST(QwenConfig, RefusesWhatTheRuntimeDoesNotRunByName) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"another architecture", [](auto& j) { j["model_type"] = "qwen3_moe"; },
         "'model_type' is \"qwen3_moe\""},
        {"untied embeddings", [](auto& j) { j["tie_word_embeddings"] = false; },
         "only tied embeddings"},
        {"rope scaling", [](auto& j) { j["rope_scaling"] = {{"type", "yarn"}}; },
         "rope scaling is not supported"},
        {"no quantization block", [](auto& j) { j.erase("quantization"); },
         "no 'quantization' block"},
        {"8 bits everywhere", [](auto& j) { j["quantization"]["bits"] = 8; },
         "'quantization' is 8 bits in groups of 64"},
        {"an 8-bit override",
         [](auto& j) {
             // The group size stays at the model's own 64, which leaves the 8 bits as the only
             // thing to refuse.
             j["quantization"]["model.layers.1.mlp.down_proj"] = {{"group_size", 64}, {"bits", 8}};
         },
         "the quantisation override for 'model.layers.1.mlp.down_proj' asks for 8 bits"},
        {"an unquantised override",
         [](auto& j) { j["quantization"]["model.layers.0.self_attn.q_proj"] = false; },
         "'model.layers.0.self_attn.q_proj' leaves it unquantised"},
        {"an override naming no matrix",
         [](auto& j) {
             // The tiny model has layers 0 and 1, so this path matches nothing. The override is
             // refused rather than ignored, although its values are the ordinary ones.
             j["quantization"]["model.layers.7.mlp.up_proj"] = {{"group_size", 64}, {"bits", 4}};
         },
         "'model.layers.7.mlp.up_proj' names no matrix of this model"},
        {"another quantisation mode", [](auto& j) { j["quantization"]["mode"] = "mxfp4"; },
         "mode \"mxfp4\""},
        {"heads that do not share key-value heads", [](auto& j) { j["num_key_value_heads"] = 3; },
         "4 attention heads cannot share 3 key-value heads"},
        {"a missing size", [](auto& j) { j.erase("hidden_size"); }, "'hidden_size' is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = tinyConfig();
        c.change(json);
        try {
            // The second argument is only the name that messages begin with; the settings come
            // from the JSON passed in.
            QwenConfig::parse(json, "config.json");
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// Sizes no Qwen3 has are refused before anything is sized by them (a config claiming 100,000
// layers once took tens of seconds building tensor names), and so are widths whose products
// would overflow the runtime's arithmetic.
TEST(QwenConfig, RefusesAbsurdSizesBeforeSizingAnythingByThem) {
    struct Case {
        const char* key;
        nlohmann::json value;
        const char* message;
    };
    // Several values sit just one above their limit, such as 65537 against 65536.
    // 18446744073709551615 is 2^64 - 1: read as a signed number it would be -1, so the message
    // must show it unsigned. The last case passes on the count alone and fails on the product:
    // 65536 heads of 64 are 4194304 wide, above 1048576.
    const Case cases[] = {
        {"num_hidden_layers", 100000, "'num_hidden_layers' is 100000: more than the 1000 this runtime runs"},
        {"num_hidden_layers", 18446744073709551615ull,
         "'num_hidden_layers' is 18446744073709551615: more than the 1000 this runtime runs"},
        {"num_hidden_layers", -3, "'num_hidden_layers' is not a positive count: -3"},
        {"hidden_size", 65537, "'hidden_size' is 65537: more than the 65536 this runtime runs"},
        {"intermediate_size", 2000000, "'intermediate_size' is 2000000: more than the 1048576 this runtime runs"},
        {"vocab_size", 10000001, "'vocab_size' is 10000001: more than the 10000000 this runtime runs"},
        {"num_attention_heads", 65536,
         "'num_attention_heads' 65536 of 64 dimensions is wider than the 1048576 this runtime runs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto json = tinyConfig();
        json[c.key] = c.value;
        try {
            QwenConfig::parse(json, "config.json");
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& e) {
            // Compares the whole message, unlike the tests above, so the prefix and the exact
            // number are fixed too.
            EXPECT_EQ(std::string(e.what()), std::string("config.json: ") + c.message);
        }
    }
    auto json = tinyConfig();
    json["num_attention_heads"] = 65536;
    // Raised together with the heads so that they still divide evenly; otherwise the sharing rule
    // could refuse the config before its width is looked at.
    json["num_key_value_heads"] = 65536;
    json["head_dim"] = 65536;
    EXPECT_THROW(QwenConfig::parse(json, "config.json"), EngineError);  // 2^32 overflows no int
}

// Works from the config alone, without a weights file. The count is 36 layers of 25 tensors, three
// for the embedding and one final norm: 900 + 4 = 904.
TEST(QwenWeights, TheRealGeometryImpliesThe904TensorsOfTheFile) {
    auto json = tinyConfig();
    json["hidden_size"] = 2560;
    json["intermediate_size"] = 9728;
    json["num_hidden_layers"] = 36;
    json["num_attention_heads"] = 32;
    json["num_key_value_heads"] = 8;
    json["head_dim"] = 128;
    const auto expected = expectedTensors(QwenConfig::parse(json, "config.json"), DType::BF16);
    EXPECT_EQ(expected.size(), 904u);
    using Shape = std::vector<std::size_t>;
    // A row of 2560 columns packs into 2560 / 8 = 320 words, and has 2560 / 64 = 40 groups with
    // one scale and one bias each.
    EXPECT_EQ(expected.at("model.embed_tokens.weight"), (TensorSpec{DType::U32, Shape{151936, 320}}));
    EXPECT_EQ(expected.at("model.embed_tokens.biases"), (TensorSpec{DType::BF16, Shape{151936, 40}}));
    // Rows are outputs: 32 heads of 128 give 4096. The key projection below has 8 heads of 128,
    // hence 1024.
    EXPECT_EQ(expected.at("model.layers.35.self_attn.q_proj.weight"),
              (TensorSpec{DType::U32, Shape{4096, 320}}));
    EXPECT_EQ(expected.at("model.layers.0.self_attn.k_proj.scales"),
              (TensorSpec{DType::BF16, Shape{1024, 40}}));
    // The output projection goes the other way, from 4096 columns to 2560 rows, so a row takes
    // 4096 / 8 = 512 words.
    EXPECT_EQ(expected.at("model.layers.9.self_attn.o_proj.weight"),
              (TensorSpec{DType::U32, Shape{2560, 512}}));
    EXPECT_EQ(expected.at("model.layers.3.self_attn.q_norm.weight"),
              (TensorSpec{DType::BF16, Shape{128}}));
    EXPECT_EQ(expected.at("model.layers.4.mlp.gate_proj.weight"),
              (TensorSpec{DType::U32, Shape{9728, 320}}));
    // The input here is the intermediate size: 9728 / 64 = 152 groups a row.
    EXPECT_EQ(expected.at("model.layers.4.mlp.down_proj.scales"),
              (TensorSpec{DType::BF16, Shape{2560, 152}}));
    EXPECT_EQ(expected.at("model.norm.weight"), (TensorSpec{DType::BF16, Shape{2560}}));
    // The embedding is tied, so no separate output matrix may be expected.
    EXPECT_FALSE(expected.contains("lm_head.weight"));
}

// Bound matrices report their logical size: the embedding's 32 stored words a row appear as 256
// columns. The query norm has the length of one head, 64, not of the hidden size.
TEST(QwenWeights, BindsEveryTensorOfTheTinyModel) {
    const auto config = QwenConfig::read(test::tinyModel() / "config.json");
    const SafetensorsFile file(test::tinyModel() / "model.safetensors");
    const auto weights = QwenWeights::bind(config, file);
    ASSERT_EQ(weights.layers.size(), 2u);
    EXPECT_EQ(weights.embedding.rows(), 151936u);
    EXPECT_EQ(weights.embedding.cols(), 256u);
    EXPECT_EQ(weights.layers[1].down.cols(), 512u);
    EXPECT_EQ(weights.layers[0].qNorm.size(), 64u);
    EXPECT_EQ(weights.finalNorm.size(), 256u);
}

TEST(QwenWeights, TheNibblesOfAWordAreTheColumnsLowestFirst) {
    // Row 0 of the embedding rewritten by hand: q = c % 16 in column c, scale 1, bias 0.
    auto parts = SafetensorsParts::read(test::tinyModel() / "model.safetensors");
    // Gives the byte in the data buffer where the named tensor begins; the offsets in the header
    // are relative to that buffer, not to the file.
    auto at = [&](const char* name) {
        return static_cast<std::size_t>(parts.header[name]["data_offsets"][0].get<std::uint64_t>());
    };
    for (std::size_t word = 0; word < 32; ++word) {
        std::uint32_t packed = 0;
        // Column 8 * word + k goes into bits 4k to 4k + 3. Word 0 becomes 0x76543210 and word 1
        // 0xFEDCBA98, after which the pattern repeats.
        for (std::uint32_t k = 0; k < 8; ++k) packed |= ((8 * word + k) % 16) << (4 * k);
        // Stored low byte first, so word 0 lies in the file as 10 32 54 76. Writing single bytes
        // also avoids any need for alignment.
        for (std::size_t b = 0; b < 4; ++b) {
            parts.data[at("model.embed_tokens.weight") + 4 * word + b] =
                static_cast<char>((packed >> (8 * b)) & 0xff);
        }
    }
    // Row 0 has 256 / 64 = 4 groups, each with its own two-byte scale and bias. All four must be
    // set, or the later columns would keep the model's own scaling.
    for (std::size_t group = 0; group < 4; ++group) {
        parts.data[at("model.embed_tokens.scales") + 2 * group] = '\x80';  // bf16 1.0 = 0x3f80
        parts.data[at("model.embed_tokens.scales") + 2 * group + 1] = '\x3f';
        parts.data[at("model.embed_tokens.biases") + 2 * group] = 0;
        parts.data[at("model.embed_tokens.biases") + 2 * group + 1] = 0;
    }
    TempFolder folder;
    parts.write(folder.path() / "model.safetensors");
    const SafetensorsFile file(folder.path() / "model.safetensors");
    const auto weights =
        QwenWeights::bind(QwenConfig::read(test::tinyModel() / "config.json"), file);
    std::vector<float> row(256);
    dequantizeRow(weights.embedding, 0, row.data());
    // With scale 1 and bias 0 the value is the code itself, so exact equality holds: column 17
    // must read 1. Swapped nibbles or a wrong byte order would move the values to other columns.
    for (std::size_t c = 0; c < row.size(); ++c) ASSERT_EQ(row[c], float(c % 16)) << c;
}

// Writes a model in which one matrix has groups of 32, and checks that the override reaches that
// matrix and leaves the same matrix of layer 0 at the default of 64.
TEST(QwenWeights, HonoursAPerPathGroupSizeOverride) {
    TempFolder folder;
    test::writeTinyModel(folder.path(), {"--group-override", "model.layers.1.mlp.down_proj=32"});
    const auto config = QwenConfig::read(folder.path() / "config.json");
    EXPECT_EQ(config.quantizationFor("model.layers.1.mlp.down_proj"), (Quantization{32, 4}));
    EXPECT_EQ(config.quantizationFor("model.layers.0.mlp.down_proj"), (Quantization{64, 4}));
    const SafetensorsFile file(folder.path() / "model.safetensors");
    const auto weights = QwenWeights::bind(config, file);
    EXPECT_EQ(weights.layers[1].down.groupSize(), 32u);
    EXPECT_EQ(weights.layers[0].down.groupSize(), 64u);

    // The same file without the override in its config no longer fits.
    auto json = tinyConfig();
    // Groups of 32 give the matrix 512 / 32 = 16 scales a row, while this config implies 512 / 64
    // = 8, so the shapes disagree and binding must throw.
    const auto plain = QwenConfig::parse(json, "config.json");
    EXPECT_THROW(QwenWeights::bind(plain, file), EngineError);
}

// The changes keep each remaining entry's byte range consistent with its shape and type, so that
// the expected complaint is about the model's tensors and not about the container.
TEST(QwenWeights, RefusesUnknownMissingAndMisshapenTensorsByName) {
    struct Case {
        const char* name;
        std::function<void(SafetensorsParts&)> change;
        const char* message;
    };
    // Appends zero bytes at the end of the data and points the new entry at exactly those, so no
    // existing offset moves and nothing overlaps. The caller must pass the byte count that the
    // shape and type imply: 32 F32 values are 128 bytes.
    auto addTensor = [](SafetensorsParts& p, const std::string& name, const char* dtype,
                        std::vector<std::size_t> shape, std::size_t bytes) {
        const auto begin = p.data.size();
        p.data.append(bytes, '\0');
        p.header[name] = {{"dtype", dtype}, {"shape", shape},
                          {"data_offsets", {begin, begin + bytes}}};
    };
    const Case cases[] = {
        {"an unknown tensor",
         [&](SafetensorsParts& p) {
             addTensor(p, "model.layers.0.self_attn.rotary_emb.inv_freq", "F32", {32}, 128);
         },
         "unexpected tensor 'model.layers.0.self_attn.rotary_emb.inv_freq' (F32 [32])"},
        {"an lm_head beside the tied embedding",
         [&](SafetensorsParts& p) { addTensor(p, "lm_head.scales", "BF16", {151936, 4}, 151936 * 8); },
         "unexpected tensor 'lm_head.scales'"},
        {"a layer more than the config has",
         [&](SafetensorsParts& p) {
             addTensor(p, "model.layers.2.input_layernorm.weight", "BF16", {256}, 512);
         },
         "unexpected tensor 'model.layers.2.input_layernorm.weight'"},
        {"a missing tensor",
         [](SafetensorsParts& p) { p.header.erase("model.layers.1.mlp.up_proj.scales"); },
         "tensor 'model.layers.1.mlp.up_proj.scales' (BF16 [512, 4]) is missing"},
        {"a transposed matrix",
         [](SafetensorsParts& p) {
             // 512 * 32 and 256 * 64 are both 16384 words, so the byte range still fits and only
             // the comparison with the expected shape can notice.
             p.header["model.layers.0.mlp.down_proj.weight"]["shape"] = {512, 32};
         },
         "tensor 'model.layers.0.mlp.down_proj.weight' is U32 [512, 32], expected U32 [256, 64]"},
        {"scales of another float type",
         [](SafetensorsParts& p) {
             // F16 is as wide as BF16, so the sizes agree and the type alone gives it away. Read
             // as the wrong one, the same bits would mean other numbers.
             p.header["model.layers.1.self_attn.v_proj.scales"]["dtype"] = "F16";
         },
         "tensor 'model.layers.1.self_attn.v_proj.scales' is F16 [128, 4], expected BF16 [128, 4]"},
        {"float weights in place of the packed codes",
         [](SafetensorsParts& p) {
             // F32 and U32 both take four bytes, so again only the type differs.
             p.header["model.layers.0.self_attn.k_proj.weight"]["dtype"] = "F32";
         },
         "tensor 'model.layers.0.self_attn.k_proj.weight' is F32 [128, 32], expected U32"},
        {"embedding scales in F32",
         [](SafetensorsParts& p) {
             auto& e = p.header["model.embed_tokens.scales"];
             e["dtype"] = "F32";
             // Half as many elements of twice the width: 2 * 4 bytes equal 4 * 2, which keeps the
             // range valid.
             e["shape"] = {151936, 2};
         },
         "'model.embed_tokens.scales' is F32: the scales must be BF16 or F16"},
    };
    const auto config = QwenConfig::read(test::tinyModel() / "config.json");
    // Overwrites one 16-bit element in place, low byte first, and leaves the header alone, so
    // type, shape and offsets all stay correct.
    auto put16 = [](SafetensorsParts& p, const char* name, std::size_t element, std::uint16_t bits) {
        const auto at = p.header[name]["data_offsets"][0].get<std::size_t>() + 2 * element;
        p.data[at] = static_cast<char>(bits & 0xff);
        p.data[at + 1] = static_cast<char>(bits >> 8);
    };
    // In BF16 an exponent of all ones is an infinity if the mantissa is zero and a NaN otherwise:
    // 0xFF80 is minus infinity, 0x7FC1 a NaN. Element 255 is the last of the 256 in the norm, so a
    // check that stopped short of the end would miss it.
    const Case damaged[] = {
        {"a NaN scale", [&](SafetensorsParts& p) { put16(p, "model.layers.1.mlp.up_proj.scales", 3, 0x7FC1); },
         "tensor 'model.layers.1.mlp.up_proj.scales' holds a NaN at element 3: the weights are damaged"},
        {"an infinite norm weight", [&](SafetensorsParts& p) { put16(p, "model.norm.weight", 255, 0xFF80); },
         "tensor 'model.norm.weight' holds an infinity at element 255: the weights are damaged"},
    };
    // Both arrays go through one loop by pointer, which copies no case; the arrays outlive the
    // list.
    std::vector<const Case*> all;
    for (const auto& c : cases) all.push_back(&c);
    for (const auto& c : damaged) all.push_back(&c);
    for (const auto* pc : all) {
        const auto& c = *pc;
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto parts = SafetensorsParts::read(test::tinyModel() / "model.safetensors");
        c.change(parts);
        parts.write(folder.path() / "model.safetensors");
        try {
            // Opening and binding share the try block, so the message fragment is what tells which
            // refusal took place.
            const SafetensorsFile file(folder.path() / "model.safetensors");
            QwenWeights::bind(config, file);
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace lark::engines::qwen
