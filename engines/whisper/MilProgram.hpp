#pragma once
// The program of a compiled Core ML model ("model.mil") as a plain list of operations: the
// functions with their typed inputs and outputs, and per operation its type, its typed outputs,
// its arguments (variables, literals or tuples of them) and its attributes. Both text syntaxes
// coremltools writes are read: the iOS16 one (`tensor<string, []>("…")`, `tensor<uint64, []>(64)`)
// and the iOS18 one (`string("…")`, `uint64(64)`); floats as C writes them, hex floats such as
// 0x1p-24 included, whatever the process's locale. Integers are read exactly into their declared
// type and refused when they do not fit it; dimensions and element counts are checked not to
// overflow 64 bits, and lists may nest at most `MilProgram::maxNesting` deep. Constants in the
// weights file appear as BLOBFILE references.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lark::engines::whisper {

// A value type: `tensor<fp16, [1, 128, 1, 3000]>`, a scalar type such as `int32` (a tensor of
// rank 0), or another kind (dict, list) kept only by its name.
struct MilType {
    std::string kind;   // "tensor", "dict", "list", …
    std::string dtype;  // "fp16", "int32", "string", …; empty for dict and list
    std::vector<std::int64_t> shape;  // -1 for a dimension that is not a number
    std::string text() const;         // as the program writes it
    // The product of the dimensions (symbolic ones count 0); the parser has checked that it
    // fits 64 bits with room for 8-byte elements.
    std::int64_t elementCount() const;
};

// A shape as messages write it: "[1, 128, 1, 3000]" ("?" for a symbolic dimension).
std::string milShapeText(const std::vector<std::int64_t>& shape);

struct MilBlobReference {
    std::string path;
    std::uint64_t offset = 0;
};

// A literal value: a blob reference, or the numbers, strings and booleans written inline (nested
// lists are flattened in order; booleans are numbers 0 and 1).
struct MilLiteral {
    MilType type;
    std::optional<MilBlobReference> blob;
    std::vector<double> numbers;          // every number, integers too
    std::vector<std::int64_t> integers;   // the numbers of an integer type, exactly
    std::vector<std::string> strings;
};

// An argument value: a variable name or a literal.
struct MilValue {
    std::string variable;               // empty for a literal
    std::optional<MilLiteral> literal;
};

struct MilArgument {
    std::string name;
    std::vector<MilValue> values;  // more than one for a tuple
    bool tuple = false;
};

struct MilNamedType {
    MilType type;
    std::string name;
};

struct MilOperation {
    std::string type;  // "const", "conv", "layer_norm", …
    std::vector<MilNamedType> outputs;
    std::vector<MilArgument> arguments;
    std::vector<std::pair<std::string, MilLiteral>> attributes;  // name = …, val = … of a const
    int line = 0;

    const MilArgument* argument(std::string_view name) const;
    // The variable passed as `name`, or empty when it is absent or not a single variable.
    std::string variable(std::string_view name) const;
    const MilLiteral* attribute(std::string_view name) const;
    const std::string& output() const { return outputs.front().name; }
};

struct MilFunction {
    std::string name;
    std::string opset;  // "ios16", "ios18", …
    std::vector<MilNamedType> inputs;
    std::vector<MilOperation> operations;
    std::vector<std::string> outputs;
};

struct MilProgram {
    static constexpr int maxNesting = 64;  // literals within literals, lists within lists

    std::string version;  // "1.0"
    std::vector<MilFunction> functions;

    // The function called "main". Throws WhisperModelError naming the file.
    const MilFunction& main(const std::string& file) const;
};

// Parses the program text. Throws WhisperModelError "<file> line N: …" on text it cannot read.
MilProgram parseMilProgram(std::string_view text, const std::string& file);

}  // namespace lark::engines::whisper
