/*
 * Checks that MilConstants expands compressed constants, lookup tables and sparse values, into
 * plain fp16 values, and that parts which do not fit together are refused with an exact message.
 * Each case is the text of one operation made by op(). Inline wraps it in a small program, parses
 * it and sets up graph, storage and constants; then out() returns the expanded values or failure()
 * the message. Both look up the name `out`, so the operation has to define it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/compute/Convert.hpp"
#include "engines/whisper/MilConstants.hpp"
#include "engines/whisper/MilProgram.hpp"
#include "engines/whisper/WhisperModelError.hpp"

using namespace lark::engines;
using namespace lark::engines::whisper;

namespace {

// One program of inline constants (no blob), its graph and an empty weights file.
class Inline {
public:
    explicit Inline(const std::string& body)
        : program_(parseMilProgram("program(1.0)\n{\n    func main<ios16>(tensor<fp16, [1]> x) {\n" + body +
                                       "    } -> (out);\n}\n",
                                   "model.mil")),
          graph_(program_.main("model.mil")),
          header_(64, std::byte{0}) {
        // Sets the version 2 at offset 4 and leaves the blob count at zero, which makes the header
        // alone a complete, empty storage.
        header_[4] = std::byte{2};
        storage_ = std::make_unique<MilBlobStorage>(header_, "weight.bin");
        constants_ = std::make_unique<MilConstants>(graph_, *storage_, "Test.mlmodelc");
    }

    // The values of the constant `out`.
    std::vector<float> out() {
        const auto c = constants_->dense(*graph_.constant("out"));
        EXPECT_TRUE(c && c->expanded);
        // An fp16 value takes two bytes, so the count is half the blob's size. Widening to float
        // allows a comparison with plain literals.
        std::vector<float> values(c->blob.data.size() / 2);
        toFloat(c->blob.data.data(), DType::F16, values.data(), values.size());
        return values;
    }
    // Only errors from the expansion become text. One thrown while the program is parsed or the
    // graph is built leaves the constructor and fails the test.
    std::string failure() {
        try {
            constants_->dense(*graph_.constant("out"));
        } catch (const WhisperModelError& e) {
            return e.what();
        }
        return "no error";
    }

private:
    // The order of these members matters: graph_ is initialized from program_, and the storage and
    // constants are then made from header_ and graph_. Destruction runs in reverse, so constants_
    // goes before the objects it was built from.
    MilProgram program_;
    MilGraph graph_;
    std::vector<std::byte> header_;
    std::unique_ptr<MilBlobStorage> storage_;
    std::unique_ptr<MilConstants> constants_;
};

// The shape given here is the declared type of the result and is independent of a `shape` argument
// inside args, which lets a case make the two disagree.
std::string op(const std::string& type, const std::string& args, const std::string& shape = "5") {
    return "        tensor<fp16, [" + shape + "]> out = " + type + "(" + args + ")[name = string(\"out\")];\n";
}

}  // namespace

// The examples of the op definitions: indices packed least significant bit first (2-bit indices
// 0, 3, 2, 1 in byte 0b01101100, index 4 in the low bits of the next byte); a mask whose bits 2
// and 3 are set; two tables along the first axis of iOS18 2-bit indices [6, 2].
TEST(MilConstants, ExpandsTheOpDefinitionsExamples) {
    // Four table entries mean indices of 2 bits. Byte 108 yields 0, 3, 2, 1 and so the values 1,
    // 4, 3, 2; the low bits of byte 3 yield index 3, the final 4.
    EXPECT_EQ(Inline(op("constexpr_lut_to_dense",
                        "indices = tensor<uint8, [2]>([108, 3]), lut = tensor<fp16, [4]>([1, 2, 3, 4]), "
                        "shape = tensor<uint32, [1]>([5])"))
                  .out(),
              (std::vector<float>{1, 4, 3, 2, 4}));
    EXPECT_EQ(Inline(op("constexpr_sparse_to_dense",
                        "mask = tensor<uint8, [1]>([12]), nonzero_data = tensor<fp16, [2]>([7, -8]), "
                        "shape = tensor<uint32, [1]>([5])"))
                  .out(),
              (std::vector<float>{0, 0, 7, -8, 0}));
    // Two tables over six rows give three rows to each. Row 0 with indices 2, 3 reads 9, 13 from
    // the first table; row 3 with indices 3, 0 reads 26, 2 from the second.
    EXPECT_EQ(Inline(op("constexpr_lut_to_dense",
                        "indices = tensor<uint2, [6, 2]>([2, 3, 3, 0, 1, 0, 3, 0, 2, 1, 0, 3]), "
                        "lut = tensor<fp16, [2, 1, 4, 1]>([1, 5, 9, 13, 2, 10, 18, 26])",
                        "6, 2"))
                  .out(),
              (std::vector<float>{9, 13, 13, 1, 5, 1, 26, 2, 18, 10, 2, 26}));
    // With a uint1 mask the shape comes from the mask itself. The set elements 1, 4 and 5 take the
    // values 1, 2 and 3 in order.
    EXPECT_EQ(Inline(op("constexpr_sparse_to_dense",
                        "mask = tensor<uint1, [2, 3]>([0, 1, 0, 0, 1, 1]), nonzero_data = tensor<fp16, [3]>([1, 2, 3])",
                        "2, 3"))
                  .out(),
              (std::vector<float>{0, 1, 0, 0, 2, 3}));
}

TEST(MilConstants, RefusesPartsThatDoNotFitNamingTheOperation) {
    const std::string at = "Test.mlmodelc: ";
    struct Case {
        const char* what;
        std::string body;
        std::string message;
    };
    // Three table entries are refused with packed uint8 indices, whose width follows from the
    // table, but with uint2 indices only an index of 3 fails. Five indices of 2 bits are 10 bits
    // and need two bytes. Mask 44 sets bits 2, 3 and 5, the last beyond elements 0 to 4, while its
    // three values match the three bits. The NaN is the second value but is reported at element 3,
    // where mask 12 places it.
    const std::vector<Case> cases{
        {"a table of three entries",
         op("constexpr_lut_to_dense", "indices = tensor<uint8, [2]>([108, 3]), lut = tensor<fp16, [3]>([1, 2, 3]), shape = tensor<uint32, [1]>([5])"),
         "constexpr_lut_to_dense out (line 4): the table tensor<fp16, [3]> holds 3 entries, not a power of two from 2 to 256"},
        {"an index byte missing",
         op("constexpr_lut_to_dense", "indices = tensor<uint8, [1]>([108]), lut = tensor<fp16, [4]>([1, 2, 3, 4]), shape = tensor<uint32, [1]>([5])"),
         "constexpr_lut_to_dense out (line 4): the indices hold 1 bytes, 5 indices of 2 bits need 2"},
        {"an index past a short table",
         op("constexpr_lut_to_dense", "indices = tensor<uint2, [2]>([0, 3]), lut = tensor<fp16, [1, 3, 1]>([1, 2, 3])", "2"),
         "constexpr_lut_to_dense out (line 4): index 3 of element 1 lies outside its table of 3 entries"},
        {"vector tables",
         op("constexpr_lut_to_dense", "indices = tensor<uint1, [2]>([0, 1]), lut = tensor<fp16, [1, 2, 2]>([1, 2, 3, 4]), vector_axis = int32(0)", "4"),
         "constexpr_lut_to_dense out (line 4): its tables hold vectors of 2 values, which are not read"},
        {"tables that do not divide the shape",
         op("constexpr_lut_to_dense", "indices = tensor<uint1, [3]>([0, 1, 1]), lut = tensor<fp16, [2, 2, 1]>([1, 2, 3, 4])", "3"),
         "constexpr_lut_to_dense out (line 4): the tables tensor<fp16, [2, 2, 1]> do not divide the shape [3]"},
        {"mask bits past the tensor",
         op("constexpr_sparse_to_dense", "mask = tensor<uint8, [1]>([44]), nonzero_data = tensor<fp16, [3]>([1, 2, 3]), shape = tensor<uint32, [1]>([5])"),
         "constexpr_sparse_to_dense out (line 4): the mask sets bits past the tensor's 5 elements"},
        {"fewer values than set bits",
         op("constexpr_sparse_to_dense", "mask = tensor<uint8, [1]>([12]), nonzero_data = tensor<fp16, [1]>([1]), shape = tensor<uint32, [1]>([5])"),
         "constexpr_sparse_to_dense out (line 4): the mask sets 2 bits, the values are 1"},
        {"another declared shape",
         op("constexpr_sparse_to_dense", "mask = tensor<uint8, [1]>([12]), nonzero_data = tensor<fp16, [2]>([1, 2]), shape = tensor<uint32, [2]>([1, 5])"),
         "constexpr_sparse_to_dense out (line 4): it declares the shape [5], its arguments give [1, 5]"},
        {"a NaN among the values",
         op("constexpr_sparse_to_dense", "mask = tensor<uint8, [1]>([12]), nonzero_data = tensor<fp16, [2]>([1, nan]), shape = tensor<uint32, [1]>([5])"),
         "constant out holds a NaN at element 3: the weights are damaged"},
        {"another kind of compressed constant",
         op("constexpr_affine_dequantize", "quantized_data = tensor<uint8, [5]>([1, 2, 3, 4, 5]), zero_point = uint8(0), scale = fp16(1), axis = int32(0)"),
         "constexpr_affine_dequantize out (line 4): this kind of compressed constant is not read"},
    };
    // Each case builds its own program, so a refused constant leaves nothing behind for the next
    // one.
    for (const auto& c : cases) {
        EXPECT_EQ(Inline(c.body).failure(), at + c.message) << c.what;
    }
}
