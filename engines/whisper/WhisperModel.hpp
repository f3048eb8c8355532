#pragma once
// A Whisper model loaded from the three installed Core ML folders of one variant
// (MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc, each with model.mil and
// weights/weight.bin). The views below point into the files (fp16; compressed weights
// expanded once into fp16 buffers the model owns); the norms and biases are widened to fp32
// once. The decoder's weight file is read at load into memory backed by 2 MB pages (MappedFile's
// HugePageCopy; the file stays mapped where that memory cannot be had), so each token streams
// it without a TLB miss per 4 KB. The encoder's is mapped but read through pread (FileReads), a
// slice at a time into buffers each thread reuses, both where its weights are checked and where
// they are prepared: no page of the mapping is faulted in one by one and no copy of the file's
// 1.3 GB is made (fresh pages the kernel zeroes). Loading reads and checks every program and
// every role's blob, and throws WhisperModelError naming the file and the fault.
//
// The products over many rows (the encoder's, the decoder's cross-attention keys and values)
// are then prepared once for oneDNN's matmul (PreparedMatmul: bf16 or fp32 as the CPU has it);
// the encoder's weight views are emptied afterwards, since only the prepared copy is read, and
// the buffers of its expanded compressed weights are freed.
// The decoder's per-token products read the fp16 views directly, once per token.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/MappedFile.hpp"
#include "engines/compute/PreparedMatmul.hpp"
#include "engines/compute/TensorView.hpp"
#include "engines/whisper/WhisperModelFiles.hpp"

namespace lark::engines::whisper {

class FileReads;

struct Linear {
    TensorView weight;        // [out, in], F16 (empty for a compressed encoder weight once prepared)
    std::vector<float> bias;  // out values, or empty
};

struct Norm {
    std::vector<float> gamma;
    std::vector<float> beta;
};

struct Attention {
    Linear query, key, value, out;
    float scale = 0.125f;
};

struct EncoderLayer {
    Norm attentionNorm;
    Attention attention;
    Norm mlpNorm;
    Linear fc1, fc2;
};

struct DecoderLayer {
    Norm selfAttentionNorm;
    Attention selfAttention;
    Norm crossAttentionNorm;
    Attention crossAttention;
    Norm mlpNorm;
    Linear fc1, fc2;
};

struct MelWeights {
    TensorView dftReal;  // [201, 400], F16
    TensorView dftImag;  // [201, 400]
    TensorView filters;  // [128, 201]
    float epsilon = 0;
};

struct EncoderWeights {
    Linear conv1;                // [d, 128·3]: in-channel major, tap minor
    Linear conv2;                // [d, d·3]
    std::vector<float> positions;  // [1500, d], sequence-major
    std::vector<EncoderLayer> layers;
    Norm finalNorm;
};

struct DecoderWeights {
    TensorView tokens;     // [vocabulary, d], F16; also the logits matrix
    TensorView positions;  // [448, d], F16
    std::vector<DecoderLayer> layers;
    Norm finalNorm;
    std::vector<float> logitsBias;  // vocabulary values, or empty
};

// The weights of the products over many rows, prepared for oneDNN at load.
struct PreparedEncoderLayer {
    PreparedMatmul queryKeyValue;  // [Q; K; V] stacked: one product gives [positions][3d]
    PreparedMatmul out, fc1, fc2;
};

struct PreparedWeights {
    PreparedMatmul dft;  // [real; imaginary] DFT rows stacked: [402, 400]
    PreparedMatmul filters;
    PreparedMatmul conv1, conv2;
    std::vector<PreparedEncoderLayer> encoder;
    std::vector<PreparedMatmul> crossKeyValue;  // per decoder layer, [K; V] stacked
    std::size_t bytes = 0;
};

class WhisperModel {
public:
    // Loads the variant's folder and prepares its weights on the pool. Throws WhisperModelError.
    static std::unique_ptr<WhisperModel> load(const std::filesystem::path& folder,
                                              ComputePool& pool = ComputePool::shared());

    const WhisperGeometry& geometry() const { return geometry_; }
    const MelWeights& mel() const { return mel_; }
    const EncoderWeights& encoder() const { return encoder_; }
    const DecoderWeights& decoder() const { return decoder_; }
    const PreparedWeights& prepared() const { return prepared_; }
    // What the programs hold that no role uses, one line per file (empty when all is used).
    const std::vector<std::string>& unused() const { return unused_; }

private:
    WhisperModel() = default;
    void prepare(ComputePool& pool, const FileReads& encoderReads);

    std::vector<MappedFile> files_;
    std::vector<std::vector<std::uint16_t>> expanded_;  // the dense fp16 values of compressed constants
    WhisperGeometry geometry_;
    MelWeights mel_;
    EncoderWeights encoder_;
    DecoderWeights decoder_;
    PreparedWeights prepared_;
    std::vector<std::string> unused_;
};

}  // namespace lark::engines::whisper
