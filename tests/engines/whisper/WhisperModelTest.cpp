/*
 * Tests loading a Whisper model folder: which weights fill which role, what is refused and with
 * what message, and that compressed weights expand to the same values as dense ones. The fixture
 * writes tiny models once for the whole suite; a test that damages one works on a copy in its own
 * scratch folder, edits the program text or patches the weights file, and compares the error's
 * text. The two kinds of damage often go together, because a change in one file alone would be
 * caught by an earlier check than the one under test. Other tests call the mapping functions
 * directly or run a whole transcription.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "engines/compute/MappedFile.hpp"
#include "engines/whisper/WhisperModel.hpp"
#include "engines/whisper/WhisperModelError.hpp"
#include "engines/whisper/WhisperTranscriber.hpp"
#include "tests/support/TinyWhisper.hpp"

using namespace lark::engines::whisper;
using namespace lark::engines::whisper::testing;
namespace fs = std::filesystem;

namespace {

class WhisperModelLoad : public ::testing::Test {
protected:
    // The models are shared by all tests of the suite, so they are to be read only; damage belongs
    // in a copy().
    static void SetUpTestSuite() {
        original_ = new TemporaryFolder;
        writeTinyModel(original_->path());
        palettised_ = new TemporaryFolder;
        writeTinyModel(palettised_->path() / "dense", {"--palettise", "dense"});
        writeTinyModel(palettised_->path() / "compressed", {"--palettise", "compressed"});
    }
    static void TearDownTestSuite() {
        delete original_;
        delete palettised_;
    }
    static fs::path dense() { return palettised_->path() / "dense"; }
    static fs::path compressed() { return palettised_->path() / "compressed"; }

    // A copy of a tiny model for one case to damage.
    fs::path copy(const fs::path& from = original_->path()) {
        fs::copy(from, scratch_.path() / "model", fs::copy_options::recursive);
        return scratch_.path() / "model";
    }
    // The metadata offset of the blob behind the named constant of a program.
    static std::uint64_t blobOffset(const fs::path& mil, const std::string& constant) {
        const auto text = read(mil);
        // The leading "> " and the trailing " = const()" pin the whole name, so a constant does
        // not match another whose name merely contains it, such as the same name with "_lut"
        // added.
        const auto line = text.find("> " + constant + " = const()");
        const std::string key = "offset = tensor<uint64, []>(";
        const auto at = text.find(key, line);
        // The offset has to stand on the declaration's own line; otherwise the search would have
        // run on into a later constant.
        EXPECT_TRUE(line != std::string::npos && at < text.find('\n', line)) << constant;
        // stoull stops at the closing parenthesis.
        return std::stoull(text.substr(at + key.size()));
    }
    template <class T>
    static void patch(const fs::path& file, std::uint64_t at, T value) {
        // Opening for both input and output keeps the file's contents; output alone would empty
        // it. The value is written in the machine's own byte order and the file's length stays as
        // it is.
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void edit(const fs::path& file, const std::function<std::string(std::string)>& change) {
        // The whole text has to be read before the next statement truncates the file.
        const auto text = change(read(file));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string failure(const fs::path& folder) {
        try {
            // Only WhisperModelError is turned into text. Any other exception escapes and fails
            // the test, so a fault must be reported in the loader's own type.
            WhisperModel::load(folder);
        } catch (const WhisperModelError& e) {
            return e.what();
        }
        // Returned when the damage went unnoticed, so the comparison with the expected message
        // fails and shows why.
        return "loaded";
    }

    static TemporaryFolder* original_;
    static TemporaryFolder* palettised_;
    TemporaryFolder scratch_;
};
TemporaryFolder* WhisperModelLoad::original_ = nullptr;
TemporaryFolder* WhisperModelLoad::palettised_ = nullptr;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Changes the first match only. A text that no longer occurs fails the test here instead of
    // letting an undamaged model pass on to the loader.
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
    // Key projections carry no bias, and that has to show as an empty constant, not as an error.
    EXPECT_TRUE(model->encoder().layers[0].attention.key.bias.empty());
    EXPECT_EQ(model->encoder().layers[0].attention.query.bias.size(), 128u);
    // Two heads share a width of 128, so each is 64 wide and the attention scale is 1 / sqrt(64) =
    // 0.125.
    EXPECT_FLOAT_EQ(model->decoder().layers[1].crossAttention.scale, 0.125f);
    EXPECT_EQ(model->decoder().tokens.dim(0), 51866u);
    EXPECT_EQ(model->decoder().logitsBias.size(), 51866u);
    EXPECT_FLOAT_EQ(model->mel().epsilon, 0x1p-24f);
    // Blobs without a role do not stop the load; they are reported per program, with their sizes.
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
             // The last blob's data starts at 14191104 and takes 51866 * 2 = 103732 bytes, ending
             // at 14294836, the file's full length. Cutting 100 bytes leaves 14294736, so its
             // record is still readable and only its data runs over the end.
             fs::resize_file(file, fs::file_size(file) - 100);
         },
         "TextDecoder.mlmodelc/weights/weight.bin: blob at offset 14191040: its 103732 bytes of data at offset "
         "14191104 lie outside the file (14294736 bytes)"},
        {"a constant pointing at its data instead of its metadata",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // The first record is at 64 and its data follows 64 bytes later, so the loader
                 // finds weight values where it looks for the sentinel.
                 return replaced(t, "offset = tensor<uint64, []>(64)", "offset = tensor<uint64, []>(128)");
             });
         },
         "AudioEncoder.mlmodelc/weights/weight.bin: no blob metadata at offset 128 (sentinel 0x295e2484 instead of "
         "0xdeadbeef)"},
        {"a reshaped table",
         [&](const fs::path& m) {
             edit(m / decoder / "model.mil", [](std::string t) {
                 // 224 * 256 equals 448 * 128, so the byte count still fits and only the check
                 // against the expected shape can refuse it. replaced() changes one match at a
                 // time, hence the second call for the next one.
                 t = replaced(t, "tensor<fp16, [448, 128]>", "tensor<fp16, [224, 256]>");
                 return replaced(t, "tensor<fp16, [448, 128]>", "tensor<fp16, [224, 256]>");
             });
         },
         "TextDecoder.mlmodelc: the positional embedding (embed_positions_weight_to_fp16) has the shape [224, 256], "
         "expected [448, 128]"},
        {"fp32 weights",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // 64 values of fp32 take the same 256 bytes as 128 of fp16, so the size agrees
                 // and the element type is what gets refused.
                 return replaced(t, "tensor<fp16, [128]> conv1_bias_to_fp16", "tensor<fp32, [64]> conv1_bias_to_fp16");
             });
         },
         "AudioEncoder.mlmodelc: constant conv1_bias_to_fp16 is fp32, the engine reads fp16 weights"},
        {"another norm epsilon",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // 0x1p-10 is 0.0009765625, which the message rounds to 0.000977; the value it
                 // replaces is 1e-5.
                 return replaced(t, "val = tensor<fp16, []>(0x1.4f8b588e368f1p-17)", "val = tensor<fp16, []>(0x1p-10)");
             });
         },
         "AudioEncoder.mlmodelc: encoder layer 0 attention norm uses the epsilon 0.000977, the engine computes with 1e-05"},
        {"an approximate GELU",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // The first match belongs to the first convolution, which is why the message
                 // names that one.
                 return replaced(t, "val = tensor<string, []>(\"EXACT\")", "val = tensor<string, []>(\"TANH_APPROXIMATION\")");
             });
         },
         "AudioEncoder.mlmodelc: the first convolution uses the GELU mode TANH_APPROXIMATION, the engine computes EXACT"},
        {"a missing role: the key projection reads another input",
         [&](const fs::path& m) {
             edit(m / decoder / "model.mil", [](std::string t) {
                 // The weight keeps its name and only its input changes. The load must fail all
                 // the same, since a role is found by how values flow through the program and not
                 // by what a constant is called.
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
        // Compared in full, so these messages are fixed down to offsets and sizes.
        EXPECT_EQ(failure(folder), c.message) << c.what;
        // Clears the way for the next copy(), which uses the same folder.
        fs::remove_all(folder);
    }
}

namespace {

// One program of a model folder read through the loader's own steps.
struct ReadProgram {
    // The members are initialised in the order of their declaration: storage is built from the
    // bytes of file, so file has to stay declared before it. Constants that view their blobs
    // depend on this object, so it must outlive what is mapped from it.
    ReadProgram(const fs::path& folder, const std::string& model)
        : program(parseMilProgram(read(folder / model / "model.mil"), model)),
          file(folder / model / "weights/weight.bin"),
          storage(file.bytes(0, file.size(), "weights"), model + "/weights/weight.bin") {}
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    MilProgram program;
    lark::engines::MappedFile file;
    MilBlobStorage storage;
};

std::vector<std::byte> fileBytes(const fs::path& path) {
    const auto text = ReadProgram::read(path);
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

}  // namespace

// The compact variant's ways of storing a weight (a 4-bit and a 6-bit table, per-group tables in
// the iOS18 form, pruned sparse tensors in both forms, a table plus sparse outliers) expand to exactly the
// tensors the writer started from; every other constant stays a view of its blob.
TEST_F(WhisperModelLoad, ExpandsCompressedWeightsToExactlyTheWritersTensors) {
    ReadProgram encoderFiles(compressed(), "AudioEncoder.mlmodelc");
    ReadProgram decoderFiles(compressed(), "TextDecoder.mlmodelc");
    // One report and one geometry go through both calls, so the count of expanded constants below
    // covers the encoder and the decoder together.
    MappedProgram report;
    WhisperGeometry g;
    const auto encoder = mapAudioEncoder(encoderFiles.program.main("x"), encoderFiles.storage, "AudioEncoder.mlmodelc", g, report);
    const auto decoder = mapTextDecoder(decoderFiles.program.main("x"), decoderFiles.storage, "TextDecoder.mlmodelc", g, report);
    EXPECT_EQ(report.expanded.size(), 9u);  // seven roles; the outliers' table and sparse part besides their sum

    // The names on the left are those of the files the writer saved its tensors under; the
    // pointers reach into encoder and decoder, which must stay alive through the loop.
    const std::vector<std::pair<std::string, const WeightConstant*>> roles{
        {"encoder.blocks.0.attn.query.weight", &encoder.layers[0].attention.query.weight},
        {"encoder.blocks.0.mlp.0.weight", &encoder.layers[0].fc1.weight},
        {"encoder.blocks.1.mlp.2.weight", &encoder.layers[1].fc2.weight},
        {"encoder.blocks.1.attn.value.weight", &encoder.layers[1].attention.value.weight},
        {"decoder.blocks.0.attn.value.weight", &decoder.layers[0].selfAttention.value.weight},
        {"decoder.blocks.0.cross_attn.key.weight", &decoder.layers[0].crossAttention.key.weight},
        {"decoder.blocks.1.mlp.0.weight", &decoder.layers[1].fc1.weight},
    };
    for (const auto& [role, constant] : roles) {
        const auto expected = fileBytes(compressed() / "expected" / (role + ".f16"));
        EXPECT_TRUE(constant->expanded) << role;
        // Stops the test before memcmp could read beyond the shorter of the two.
        ASSERT_EQ(constant->blob.data.size(), expected.size()) << role;
        // Compared byte by byte, since expansion only looks values up or puts them in place and
        // leaves no room for rounding.
        EXPECT_EQ(std::memcmp(constant->blob.data.data(), expected.data(), expected.size()), 0) << role;
    }
    // Constants stored dense must not be copied.
    EXPECT_FALSE(encoder.layers[0].attention.key.weight.expanded);
    EXPECT_FALSE(decoder.tokens.expanded);

    const auto model = WhisperModel::load(compressed());
    EXPECT_EQ(model->unused(), WhisperModel::load(original_->path())->unused());  // every compressed part is used
}

// The compressed model computes what the same weights stored dense compute: one transcription of
// random weights, token for token.
TEST_F(WhisperModelLoad, TranscribesTheCompressedModelAsTheDenseOne) {
    lark::engines::ComputePool pool(2);
    auto transcribe = [&](const fs::path& folder) {
        const auto model = WhisperModel::load(folder);
        // Each token is spelled as its number, so equal texts mean equal token sequences.
        WhisperTranscriber transcriber(*model, pool, [](std::span<const int> tokens) {
            std::string text;
            for (const int t : tokens) text += std::to_string(t) + " ";
            return text;
        });
        DecodingOptions options;
        // Random weights need not ever choose the end token, so the length is capped to keep the
        // run short.
        options.sampleLength = 12;
        lark::engines::StopFlag stop;
        return transcriber.transcribe(spokenSamples("Seven."), options, stop);
    };
    const auto denseTranscript = transcribe(dense());
    const auto compressedTranscript = transcribe(compressed());
    // Both sizes are checked before segments[0] is read.
    ASSERT_EQ(denseTranscript.segments.size(), 1u);
    ASSERT_EQ(compressedTranscript.segments.size(), 1u);
    EXPECT_FALSE(denseTranscript.segments[0].text.empty());
    EXPECT_EQ(compressedTranscript.language, denseTranscript.language);
    EXPECT_EQ(compressedTranscript.segments[0].text, denseTranscript.segments[0].text);
    // Exact equality is meant here: both runs use the same weight values and the same pool, so the
    // figures should agree to the last bit.
    EXPECT_EQ(compressedTranscript.segments[0].averageLogProbability, denseTranscript.segments[0].averageLogProbability);
    EXPECT_EQ(compressedTranscript.segments[0].noSpeechProbability, denseTranscript.segments[0].noSpeechProbability);
}

TEST_F(WhisperModelLoad, RefusesDamagedCompressedConstantsNamingTheOperation) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::string message;
    };
    const auto encoder = fs::path("AudioEncoder.mlmodelc");
    const auto decoder = fs::path("TextDecoder.mlmodelc");
    // Declares a constant of `count` elements where it had `was`, and its blob to hold `bytes`.
    auto resize = [&](const fs::path& m, const fs::path& program, const std::string& constant, const std::string& was,
                      const std::string& now, std::uint64_t bytes) {
        // The offset is looked up before the edit, then used to patch the byte count in the blob's
        // record, 8 bytes in. The program and the record have to agree on the new length, or the
        // loader would refuse that mismatch before it reached the fault being tested.
        const auto at = blobOffset(m / program / "model.mil", constant);
        edit(m / program / "model.mil", [&](std::string t) {
            const std::string declared = "> " + constant + " = const()";
            const auto line = t.find(declared);
            const auto end = t.find('\n', line);
            auto text = t.substr(line, end - line);
            // Each match on the line is replaced, and the search goes on behind the inserted text,
            // so it ends even if `now` contains `was`.
            for (auto p = text.find(was); p != std::string::npos; p = text.find(was, p + now.size())) text.replace(p, was.size(), now);
            return t.replace(line, end - line, text);
        });
        patch<std::uint64_t>(m / program / "weights/weight.bin", at + 8, bytes);
    };
    // the number of values the pruned tensor keeps, as its blob records it
    std::uint64_t kept = 0;
    {
        const auto bytes = fileBytes(compressed() / decoder / "weights/weight.bin");
        // The byte count stands 8 bytes into the record; the values are fp16, so half of it is
        // their number. It is read from the model because the expected message depends on it.
        std::memcpy(&kept, bytes.data() + blobOffset(compressed() / decoder / "model.mil", "layers_1_fc1_weight_to_fp16_nonzero_data") + 8, 8);
        kept /= 2;
    }
    const std::vector<Case> cases{
        {"index bytes short",
         [&](const fs::path& m) {
             // A 128 by 128 weight has 16384 indices; at 4 bits each they fill 8192 bytes, one
             // more than is left.
             resize(m, encoder, "layers_0_self_attn_q_proj_weight_to_fp16_indices", "[8192]", "[8191]", 8191);
         },
         "AudioEncoder.mlmodelc: constexpr_lut_to_dense layers_0_self_attn_q_proj_weight_to_fp16 (line 44): the indices "
         "hold 8191 bytes, 16384 indices of 4 bits need 8192"},
        {"a table of the wrong length",
         [&](const fs::path& m) { resize(m, encoder, "layers_0_fc1_weight_to_fp16_lut", "[64]", "[48]", 96); },
         "AudioEncoder.mlmodelc: constexpr_lut_to_dense layers_0_fc1_weight_to_fp16 (line 122): the table "
         "tensor<fp16, [48]> holds 48 entries, not a power of two from 2 to 256"},
        {"an index outside the table",
         [&](const fs::path& m) {
             // Four tables of 15 fp16 entries take 4 * 15 * 2 = 120 bytes. The stored indices stay
             // as they were, so a 15 among them now points past the last entry, which is 14. Which
             // element has it depends on the weights, so the expected text stops before the
             // number.
             resize(m, encoder, "layers_1_fc2_weight_to_fp16_lut", "16, 1]", "15, 1]", 4 * 15 * 2);
         },
         "AudioEncoder.mlmodelc: constexpr_lut_to_dense layers_1_fc2_weight_to_fp16 (line 224): index 15 of element "},
        {"a mask longer than the tensor",
         [&](const fs::path& m) { resize(m, decoder, "layers_1_fc1_weight_to_fp16_mask", "[4096]", "[4097]", 4097); },
         "TextDecoder.mlmodelc: constexpr_sparse_to_dense layers_1_fc1_weight_to_fp16 (line 227): the mask holds 4097 "
         "bytes, the tensor's 32768 elements need 4096"},
        {"a mask with a bit more than there are values",
         [&](const fs::path& m) {
             const auto at = blobOffset(m / decoder / "model.mil", "layers_1_fc1_weight_to_fp16_mask");
             const auto mask = fileBytes(m / decoder / "weights/weight.bin");
             // Walks the mask's data, which starts 64 bytes after its record, to the first byte
             // with a clear bit. There is no other end condition: the loop relies on the pruned
             // tensor leaving out at least one element.
             for (std::uint64_t i = at + 64;; ++i) {
                 if (mask[i] != std::byte{0xFF}) {
                     std::uint8_t b = std::to_integer<std::uint8_t>(mask[i]);
                     // b | (b + 1) sets the lowest clear bit and no other: 00000101 becomes
                     // 00000111. The mask then asks for exactly one value more than is stored.
                     patch<std::uint8_t>(m / decoder / "weights/weight.bin", i, static_cast<std::uint8_t>(b | (b + 1)));
                     break;
                 }
             }
         },
         "TextDecoder.mlmodelc: constexpr_sparse_to_dense layers_1_fc1_weight_to_fp16 (line 227): the mask sets " +
             std::to_string(kept + 1) + " bits, the values are " + std::to_string(kept)},
        {"a blob of the wrong type",
         [&](const fs::path& m) {
             patch<std::uint32_t>(m / encoder / "weights/weight.bin",
                                  blobOffset(m / encoder / "model.mil", "layers_0_fc1_weight_to_fp16_indices") + 4, 1);
         },
         "AudioEncoder.mlmodelc: constexpr_lut_to_dense layers_0_fc1_weight_to_fp16 (line 122): 'indices': "
         "AudioEncoder.mlmodelc/weights/weight.bin: blob at offset "},
        {"a shape that is not the declared one",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // The number of elements stays 32768, so the indices still fit and only the
                 // comparison with the declared shape can notice the swap.
                 return replaced(t, "tensor<uint32, [4]>([256, 128, 1, 1])", "tensor<uint32, [4]>([128, 256, 1, 1])");
             });
         },
         "AudioEncoder.mlmodelc: constexpr_lut_to_dense layers_0_fc1_weight_to_fp16 (line 122): it declares the shape "
         "[256, 128, 1, 1], its arguments give [128, 256, 1, 1]"},
        {"a NaN in a table",
         [&](const fs::path& m) {
             patch<std::uint16_t>(m / encoder / "weights/weight.bin",
                                  blobOffset(m / encoder / "model.mil", "layers_0_self_attn_q_proj_weight_to_fp16_lut") + 64, 0x7E00);
         },
         "AudioEncoder.mlmodelc: constant layers_0_self_attn_q_proj_weight_to_fp16 holds a NaN at element "},
    };
    for (const auto& c : cases) {
        const auto folder = copy(compressed());
        c.damage(folder);
        const auto message = failure(folder);
        // Only the start is compared, because some messages go on with details that depend on the
        // weights.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what << ": " << message;
        fs::remove_all(folder);
    }
}

// Faults a damaged file may carry, each refused with the file and the fault, or loaded as stated.
TEST_F(WhisperModelLoad, RefusesDamagedNumbersAndWeightsAndOnlyNotesStorageOutOfOrder) {
    const auto encoder = fs::path("AudioEncoder.mlmodelc");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::string message;
    };
    const std::vector<Case> cases{
        {"an offset of 2^53 + 1",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // A double cannot hold 2^53 + 1 and would round it to 9007199254740992, so the
                 // message proves that the number was read as an integer.
                 return replaced(t, "offset = tensor<uint64, []>(64)", "offset = tensor<uint64, []>(9007199254740993)");
             });
         },
         "AudioEncoder.mlmodelc/weights/weight.bin: no blob metadata at offset 9007199254740993 (the file has "},
        {"an offset beyond 64 bits",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // This is 2^64 + 1, which would wrap to 1 in 64 bits; it has to be refused while
                 // parsing.
                 return replaced(t, "offset = tensor<uint64, []>(64)", "offset = tensor<uint64, []>(18446744073709551617)");
             });
         },
         "AudioEncoder.mlmodelc/model.mil line "},
        {"a shape that overflows",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // 2^62 * 4 is 2^64, which wraps to 0 elements in 64 bits, so a plain product
                 // would make the shape look empty.
                 return replaced(t, "tensor<fp16, [128]> conv1_bias_to_fp16", "tensor<fp16, [4611686018427387904, 4]> conv1_bias_to_fp16");
             });
         },
         "AudioEncoder.mlmodelc/model.mil line "},
        {"lists nested very deep",
         [&](const fs::path& m) {
             edit(m / encoder / "model.mil", [](std::string t) {
                 // A parser that recursed once per bracket without a limit could exhaust the
                 // stack; the expected outcome is an ordinary error with a line number.
                 return replaced(t, "tensor<int32, [2]>([1, 1])",
                                 "tensor<int32, [2]>(" + std::string(100000, '[') + "1, 1" + std::string(100000, ']') + ")");
             });
         },
         "AudioEncoder.mlmodelc/model.mil line "},
        {"a NaN weight",
         [&](const fs::path& m) {
             patch<std::uint16_t>(m / encoder / "weights/weight.bin",
                                  blobOffset(m / encoder / "model.mil", "layers_0_fc2_weight_to_fp16") + 64 + 2 * 17, 0x7E01);
         },
         "AudioEncoder.mlmodelc: constant layers_0_fc2_weight_to_fp16 holds a NaN at element 17: the weights are damaged"},
        {"an infinite weight",
         [&](const fs::path& m) {
             patch<std::uint16_t>(m / encoder / "weights/weight.bin",
                                  blobOffset(m / encoder / "model.mil", "conv1_bias_to_fp16") + 64 + 2 * 127, 0xFC00);
         },
         "AudioEncoder.mlmodelc: constant conv1_bias_to_fp16 holds an infinity at element 127: the weights are damaged"},
    };
    for (const auto& c : cases) {
        const auto folder = copy();
        c.damage(folder);
        const auto message = failure(folder);
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what << ": " << message;
        fs::remove_all(folder);
    }

    // A blob whose data the writer would have put after its record lies at the end of the file:
    // the model loads from the records, and only the list of unused blobs notes the layout.
    const auto folder = copy();
    const auto weights = folder / encoder / "weights/weight.bin";
    const auto at = blobOffset(folder / encoder / "model.mil", "conv1_bias_to_fp16");
    auto bytes = fileBytes(weights);
    // Rounds up to a multiple of 64, as 100 would become 128, so that the moved data starts
    // aligned; resize fills the gap with zeros.
    const auto end = (bytes.size() + 63) / 64 * 64;
    bytes.resize(end);
    bytes.insert(bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 64), bytes.begin() + static_cast<std::ptrdiff_t>(at + 64 + 256));
    // The record holds the position of its data 16 bytes in. The record itself stays in place, so
    // the program's offset needs no change.
    std::memcpy(bytes.data() + at + 16, &end, 8);
    std::ofstream(weights, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto model = WhisperModel::load(folder);
    ASSERT_EQ(model->unused().size(), 2u);
    // rfind with position 0 matches only at the very start, so this tests the prefix. The number
    // that follows is left open.
    EXPECT_EQ(model->unused()[0].rfind("AudioEncoder.mlmodelc/weights/weight.bin: the header counts ", 0), 0u) << model->unused()[0];
    EXPECT_NE(model->unused()[0].find("(its records are not laid out back to back"), std::string::npos);
    // The original data is still at its old place too, so this shows that the moved blob gives the
    // same values, not which of the two places was read.
    EXPECT_EQ(model->encoder().conv1.bias, WhisperModel::load(original_->path())->encoder().conv1.bias);
}
