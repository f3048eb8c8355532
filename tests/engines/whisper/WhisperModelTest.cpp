#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engines/whisper/WhisperModel.hpp"
#include "engines/whisper/WhisperModelError.hpp"
#include "tests/support/TinyWhisper.hpp"

using namespace lark::engines::whisper;
using namespace lark::engines::whisper::testing;
namespace fs = std::filesystem;

namespace {

class WhisperModelLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        original_ = new TemporaryFolder;
        writeTinyModel(original_->path());
    }
    static void TearDownTestSuite() { delete original_; }

    // A copy of the tiny model for one case to damage.
    fs::path copy() {
        fs::copy(original_->path(), scratch_.path() / "model", fs::copy_options::recursive);
        return scratch_.path() / "model";
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void edit(const fs::path& file, const std::function<std::string(std::string)>& change) {
        const auto text = change(read(file));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string failure(const fs::path& folder) {
        try {
            WhisperModel::load(folder);
        } catch (const WhisperModelError& e) {
            return e.what();
        }
        return "loaded";
    }

    static TemporaryFolder* original_;
    TemporaryFolder scratch_;
};
TemporaryFolder* WhisperModelLoad::original_ = nullptr;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST_F(WhisperModelLoad, FindsEveryRoleAndListsWhatNoRoleUses) {
    const auto model = WhisperModel::load(original_->path());
    const auto& g = model->geometry();
    EXPECT_EQ(g.width, 128);
    EXPECT_EQ(g.heads, 2);
    EXPECT_EQ(g.encoderLayers, 2);
    EXPECT_EQ(g.decoderLayers, 2);
    EXPECT_EQ(g.ffnWidth, 256);
    EXPECT_EQ(model->encoder().layers.size(), 2u);
    EXPECT_TRUE(model->encoder().layers[0].attention.key.bias.empty());
    EXPECT_EQ(model->encoder().layers[0].attention.query.bias.size(), 128u);
    EXPECT_FLOAT_EQ(model->decoder().layers[1].crossAttention.scale, 0.125f);
    EXPECT_EQ(model->decoder().tokens.dim(0), 51866u);
    EXPECT_EQ(model->decoder().logitsBias.size(), 51866u);
    EXPECT_FLOAT_EQ(model->mel().epsilon, 0x1p-24f);
    EXPECT_EQ(model->unused(), (std::vector<std::string>{
                                   "AudioEncoder.mlmodelc: 2 blobs the program does not refer to (bytes: 256, 256)",
                                   "TextDecoder.mlmodelc: 2 blobs the program does not refer to (bytes: 256, 256)"}));
}

TEST_F(WhisperModelLoad, RefusesMissingDamagedOrUnexpectedFilesNamingTheFileAndTheFault) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::string message;
    };
    const auto encoder = fs::path("AudioEncoder.mlmodelc");
    const auto decoder = fs::path("TextDecoder.mlmodelc");
    const std::vector<Case> cases{
        {"a missing weights file", [&](const fs::path& m) { fs::remove(m / encoder / "weights/weight.bin"); },
         "AudioEncoder.mlmodelc/weights/weight.bin: missing"},
        {"a missing program", [&](const fs::path& m) { fs::remove(m / decoder / "model.mil"); },
         "TextDecoder.mlmodelc/model.mil: missing or unreadable"},
        {"a weights file cut short",
         [&](const fs::path& m) {
             const auto file = m / decoder / "weights/weight.bin";
             fs::resize_file(file, fs::file_size(file) - 100);
         },
         "TextDecoder.mlmodelc/weights/weight.bin: blob at offset 14191040: its 103732 bytes of data at offset "
         "14191104 lie outside the file (14294736 bytes)"},
        {"a constant pointing at its data instead of its metadata",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 return replaced(t, "offset = tensor<uint64, []>(64)", "offset = tensor<uint64, []>(128)");
             });
         },
         "AudioEncoder.mlmodelc/weights/weight.bin: no blob metadata at offset 128 (sentinel 0x295e2484 instead of "
         "0xdeadbeef)"},
        {"a reshaped table",
         [&](const fs::path& m) {
             edit(m / decoder / "model.mil", [](std::string t) {
                 t = replaced(t, "tensor<fp16, [448, 128]>", "tensor<fp16, [224, 256]>");
                 return replaced(t, "tensor<fp16, [448, 128]>", "tensor<fp16, [224, 256]>");
             });
         },
         "TextDecoder.mlmodelc: the positional embedding (embed_positions_weight_to_fp16) has the shape [224, 256], "
         "expected [448, 128]"},
        {"fp32 weights",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 return replaced(t, "tensor<fp16, [128]> conv1_bias_to_fp16", "tensor<fp32, [64]> conv1_bias_to_fp16");
             });
         },
         "AudioEncoder.mlmodelc: constant conv1_bias_to_fp16 is fp32, the engine reads fp16 weights"},
        {"another norm epsilon",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 return replaced(t, "val = tensor<fp16, []>(0x1.4f8b588e368f1p-17)", "val = tensor<fp16, []>(0x1p-10)");
             });
         },
         "AudioEncoder.mlmodelc: encoder layer 0 attention norm uses the epsilon 0.000977, the engine computes with 1e-05"},
        {"an approximate GELU",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 return replaced(t, "val = tensor<string, []>(\"EXACT\")", "val = tensor<string, []>(\"TANH_APPROXIMATION\")");
             });
         },
         "AudioEncoder.mlmodelc: the first convolution uses the GELU mode TANH_APPROXIMATION, the engine computes EXACT"},
        {"a missing role: the key projection reads another input",
         [&](const fs::path& m) {
             edit(m / decoder / "model.mil", [](std::string t) {
                 return replaced(t, "weight = layers_1_encoder_attn_k_proj_weight_to_fp16, x = encoder_output_embeds",
                                 "weight = layers_1_encoder_attn_k_proj_weight_to_fp16, x = key_cache");
             });
         },
         "TextDecoder.mlmodelc: decoder layer 1 cross-attention: no key projection meets the query"},
        {"another program syntax",
         [&](const fs::path& m) {
             edit(m / "MelSpectrogram.mlmodelc/model.mil", [](std::string t) { return replaced(t, "program(1.0)", "program(2.0)"); });
         },
         "MelSpectrogram.mlmodelc/model.mil line 1: program version 2.0 is not one this engine reads"},
    };
    for (const auto& c : cases) {
        const auto folder = copy();
        c.damage(folder);
        EXPECT_EQ(failure(folder), c.message) << c.what;
        fs::remove_all(folder);
    }
}
