// QwenWeights: every tensor of a Qwen3 safetensors file, found by name and checked against the
// config before anything runs.
//
// The file must hold exactly the tensors the config implies (904 for Qwen3-4B): per matrix the
// affine 4-bit triple `weight` U32 [out, in·bits/32], `scales` and `biases` [out, in/group] in
// the model's float type (BF16 or F16, one type for the whole file), and the RMS-norm weights
// in that type. An unknown, missing or misshapen tensor fails the load with an EngineError that
// names it. The matrices stay in the mapped file (views over it: the file must outlive them); the
// small norm vectors are widened to fp32.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "engines/compute/QuantizedMatrix.hpp"
#include "engines/qwen/QwenConfig.hpp"
#include "engines/qwen/SafetensorsFile.hpp"

namespace lark::engines::qwen {

// The dtype and shape a tensor must have.
struct TensorSpec {
    DType dtype = DType::F32;
    std::vector<std::size_t> shape;

    bool operator==(const TensorSpec&) const = default;
};

// Every tensor the config implies, by name; `floatType` is the model's (BF16 or F16).
std::map<std::string, TensorSpec> expectedTensors(const QwenConfig& config, DType floatType);

struct LayerWeights {
    std::vector<float> inputNorm;          // [hidden]
    QuantizedMatrix q, k, v, o;
    std::vector<float> qNorm, kNorm;       // [headDim]
    std::vector<float> postAttentionNorm;  // [hidden]
    QuantizedMatrix gate, up, down;
};

struct QwenWeights {
    QuantizedMatrix embedding;  // [vocab, hidden]; also the output matrix of the logits
    std::vector<LayerWeights> layers;
    std::vector<float> finalNorm;  // [hidden]

    // Binds the file's tensors to the config's graph; throws EngineError on any mismatch and on
    // a NaN or an infinity in a float tensor.
    static QwenWeights bind(const QwenConfig& config, const SafetensorsFile& file);

private:
    static QwenWeights bindChecked(const QwenConfig& config, const SafetensorsFile& file);
};

}  // namespace lark::engines::qwen
