#pragma once
// The roles of the constants in the three installed Whisper programs, found by the structure of
// each program (which operation consumes a constant, and where that operation sits in the data
// flow), never by a name or by the order of the blobs. Every role's constant is checked against
// its blob (sentinel, data type, size) and its shape against the model's geometry; a role that is
// missing or mis-shaped refuses the model with a WhisperModelError naming the file. Constants no
// role uses are tolerated and listed in `unused`. A role's constant may be compressed (palettised
// or sparse, see MilConstants): it is expanded once into dense fp16 values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engines/whisper/MilBlobStorage.hpp"
#include "engines/whisper/MilConstants.hpp"
#include "engines/whisper/MilProgram.hpp"

namespace lark::engines::whisper {

struct LinearConstants {
    WeightConstant weight;  // [out, in, 1, 1] (a 1x1 conv) or [out, in] (a linear)
    std::optional<WeightConstant> bias;
};

struct NormConstants {
    WeightConstant gamma;
    WeightConstant beta;
    // The program adds β before it multiplies by γ: (x̂ + β)·γ, so the effective shift is β·γ.
    bool shiftBeforeScale = false;
};

struct AttentionConstants {
    LinearConstants query, key, value, out;
    double scale = 0.125;  // what the program multiplies the scores by
};

struct EncoderLayerConstants {
    NormConstants attentionNorm;
    AttentionConstants attention;
    NormConstants mlpNorm;
    LinearConstants fc1, fc2;
};

struct DecoderLayerConstants {
    NormConstants selfAttentionNorm;
    AttentionConstants selfAttention;
    NormConstants crossAttentionNorm;
    AttentionConstants crossAttention;
    NormConstants mlpNorm;
    LinearConstants fc1, fc2;
};

struct MelConstants {
    WeightConstant dftReal;  // [201, 1, 400], window folded in
    WeightConstant dftImag;  // [201, 1, 400]
    WeightConstant filters;  // [128, 201]
    double epsilon = 0;      // added before the logarithm
};

struct EncoderConstants {
    LinearConstants conv1;   // [d, 128, 1, 3]
    LinearConstants conv2;   // [d, d, 1, 3], stride 2
    WeightConstant positions;  // [1, d, 1, 1500], channel-major
    std::vector<EncoderLayerConstants> layers;
    NormConstants finalNorm;
};

struct DecoderConstants {
    WeightConstant tokens;     // [vocabulary, d], also the output matrix of the logits
    WeightConstant positions;  // [448, d]
    std::vector<DecoderLayerConstants> layers;
    NormConstants finalNorm;
    std::optional<WeightConstant> logitsBias;  // [vocabulary]
};

// The model's sizes, as the programs declare them.
struct WhisperGeometry {
    static constexpr int melBins = 128;
    static constexpr int frames = 3000;
    static constexpr int encoderPositions = 1500;
    static constexpr int cachePositions = 448;
    static constexpr int vocabulary = 51866;
    static constexpr int headWidth = 64;
    static constexpr int windowSamples = 480000;

    int width = 0;  // d_model
    int heads = 0;
    int encoderLayers = 0;
    int decoderLayers = 0;
    int ffnWidth = 0;
};

// What reading the program files leaves: what no role used, and the dense values of compressed
// constants, which the WeightConstants of the roles point into (keep them as long as those).
struct MappedProgram {
    std::vector<std::string> unused;  // "<count> constants no role uses (<sizes>)" and the like
    std::vector<std::vector<std::uint16_t>> expanded;
};

// `file` is the model folder's name ("AudioEncoder.mlmodelc") for messages.
// The weights' finite check runs on `pool` where one is given.
MelConstants mapMelSpectrogram(const MilFunction& main, const MilBlobStorage& weights,
                               const std::string& file, MappedProgram& report, ComputePool* pool = nullptr);
EncoderConstants mapAudioEncoder(const MilFunction& main, const MilBlobStorage& weights,
                                 const std::string& file, WhisperGeometry& geometry,
                                 MappedProgram& report, ComputePool* pool = nullptr);
// Needs the geometry the encoder established (width, heads).
DecoderConstants mapTextDecoder(const MilFunction& main, const MilBlobStorage& weights,
                                const std::string& file, WhisperGeometry& geometry,
                                MappedProgram& report, ComputePool* pool = nullptr);

}  // namespace lark::engines::whisper
