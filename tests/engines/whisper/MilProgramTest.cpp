#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engines/whisper/MilProgram.hpp"
#include "engines/whisper/WhisperModelError.hpp"

using namespace lark::engines::whisper;

namespace {

// The body lands after four fixed lines, and each of its operations must end in its own newline
// for the line numbers to hold. The function always returns "out", yet a body need not define it:
// blobConst's programs define only w and still parse, so these tests cover reading and not the
// resolving of names.
std::string wrap(const std::string& body, const std::string& opset = "ios16") {
    return "program(1.0)\n"
           "[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremlc-component-MIL\", "
           "\"3401.3.1\"}, {\"coremltools-version\", \"7.2\"}})]\n"
           "{\n    func main<" + opset + ">(tensor<fp16, [1, 128, 1, 3000]> melspectrogram_features) {\n" +
           body + "    } -> (out);\n}\n";
}

// Gives the refusal's message, or "no error" when the text parses, so a case that is wrongly
// accepted shows up as a plain string mismatch. Only WhisperModelError is caught; another
// exception type escapes and fails the test.
std::string failure(const std::string& text) {
    try {
        parseMilProgram(text, "model.mil");
    } catch (const WhisperModelError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// Here even scalars and strings are spelled as tensors with an empty shape, such as tensor<string,
// []>("op_7"). The names a and b are never defined, which the parser accepts.
TEST(MilProgram, ReadsTheIos16Syntax) {
    const auto program = parseMilProgram(wrap(
        "        tensor<fp16, [1280, 128, 1, 3]> weight_3_to_fp16 = const()[name = tensor<string, []>(\"weight_3_to_fp16\"), "
        "val = tensor<fp16, [1280, 128, 1, 3]>(BLOBFILE(path = tensor<string, []>(\"@model_path/weights/weight.bin\"), "
        "offset = tensor<uint64, []>(64)))];\n"
        "        tensor<int32, [4]> var_7 = const()[name = tensor<string, []>(\"op_7\"), val = tensor<int32, [4]>([0, 0, 1, -1])];\n"
        "        tensor<fp16, []> eps = const()[name = tensor<string, []>(\"eps\"), val = tensor<fp16, []>(0x1p-24)];\n"
        "        tensor<bool, []> flag = const()[name = tensor<string, []>(\"flag\"), val = tensor<bool, []>(true)];\n"
        "        tensor<string, []> mode = const()[name = tensor<string, []>(\"mode\"), val = tensor<string, []>(\"EXACT\")];\n"
        "        tensor<fp16, [1, 2560, 1, 3000]> out = concat(axis = var_7, interleave = flag, values = (a, b))[name = tensor<string, []>(\"out\")];\n"
        "        tensor<fp16, [1, 64, 1, 1500]> s_0, tensor<fp16, [1, 64, 1, 1500]> s_1 = split(x = out, num_splits = var_7)[name = tensor<string, []>(\"s\")];\n"),
                                         "model.mil");
    const auto& main = program.main("model.mil");
    EXPECT_EQ(program.version, "1.0");
    EXPECT_EQ(main.opset, "ios16");
    ASSERT_EQ(main.inputs.size(), 1u);
    EXPECT_EQ(main.inputs[0].type.text(), "tensor<fp16, [1, 128, 1, 3000]>");
    EXPECT_EQ(main.outputs, std::vector<std::string>{"out"});
    ASSERT_EQ(main.operations.size(), 7u);

    // Operations keep the order of the text, so the indices below follow the body line by line.
    const auto& weight = main.operations[0];
    EXPECT_EQ(weight.type, "const");
    EXPECT_EQ(weight.output(), "weight_3_to_fp16");
    const auto* val = weight.attribute("val");
    // The assertion ends the test here if the attribute or its blob is absent, since the next
    // lines dereference both.
    ASSERT_TRUE(val && val->blob);
    EXPECT_EQ(val->blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(val->blob->offset, 64u);
    EXPECT_EQ(val->type.shape, (std::vector<std::int64_t>{1280, 128, 1, 3}));

    EXPECT_EQ(main.operations[1].attribute("val")->numbers, (std::vector<double>{0, 0, 1, -1}));
    // 0x1p-24 is a power of two and exact in a double, so plain equality holds with no tolerance.
    EXPECT_EQ(main.operations[2].attribute("val")->numbers.at(0), std::ldexp(1.0, -24));
    // A bool is kept among the numbers, true as 1.0, while a string literal goes to strings.
    EXPECT_EQ(main.operations[3].attribute("val")->numbers.at(0), 1.0);
    EXPECT_EQ(main.operations[4].attribute("val")->strings.at(0), "EXACT");

    const auto& concat = main.operations[5];
    const auto* values = concat.argument("values");
    // A parenthesised argument is marked as a tuple and keeps one entry per member, each holding
    // the variable's name.
    ASSERT_TRUE(values && values->tuple);
    ASSERT_EQ(values->values.size(), 2u);
    EXPECT_EQ(values->values[1].variable, "b");
    EXPECT_EQ(concat.variable("axis"), "var_7");
    EXPECT_EQ(concat.line, 10);

    const auto& split = main.operations[6];
    // One operation may declare several outputs, each with its own type and name, so split counts
    // once among the seven operations but has two outputs.
    ASSERT_EQ(split.outputs.size(), 2u);
    EXPECT_EQ(split.outputs[1].name, "s_1");
}

// The shorter spelling drops the tensor wrapper from scalars, as in string("b") or uint64(1344),
// and a literal may stand directly as an argument, where a variable's name would otherwise be.
TEST(MilProgram, ReadsTheIos18SyntaxAndInlineLiterals) {
    const auto program = parseMilProgram(wrap(
        "        tensor<fp16, [1280]> b = const()[name = string(\"b\"), val = tensor<fp16, [1280]>(BLOBFILE(path = "
        "string(\"@model_path/weights/weight.bin\"), offset = uint64(1344)))];\n"
        "        fp16 eps = const()[name = string(\"eps\"), val = fp16(0x1.4f8p-17)];\n"
        "        tensor<fp16, [1, 1280, 1, 3000]> out = add(x = melspectrogram_features, y = fp16(-0x1.388p+13))[name = string(\"out\")];\n",
                                              "ios18"),
                                         "model.mil");
    const auto& ops = program.main("model.mil").operations;
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].attribute("val")->blob->offset, 1344u);
    // A bare fp16 output is read as a type with an empty shape, the same form a scalar has in the
    // longer syntax.
    EXPECT_TRUE(ops[1].outputs[0].type.shape.empty());
    EXPECT_EQ(ops[1].outputs[0].type.dtype, "fp16");
    // 0x1.4f8p-17 is about 9.9987e-6, the fp16 neighbour of 1e-5, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(ops[1].attribute("val")->numbers.at(0), 1e-5, 1e-8);
    const auto* y = ops[2].argument("y");
    ASSERT_TRUE(y && y->values.at(0).literal);
    // Exact equality works here: 0x1.388p+13 is 5000 / 4096 * 8192 = 10000, and the sign belongs
    // to the literal.
    EXPECT_EQ(y->values[0].literal->numbers.at(0), -10000.0);
}

TEST(MilProgram, RefusesTextItCannotReadWithTheLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        {"not a program", "{\"format\": \"json\"}", "model.mil line 1: expected 'program', found '{'"},
        {"an unknown version", "program(2.0)\n{}\n", "model.mil line 1: program version 2.0 is not one this engine reads"},
        {"an unknown element type",
         wrap("        tensor<fp12, [2]> w = const()[name = string(\"w\"), val = tensor<fp12, [2]>([1, 2])];\n"),
         "model.mil line 5: unknown element type 'fp12'"},
        {"a missing semicolon",
         wrap("        tensor<fp16, [2]> w = const()[name = string(\"w\"), val = tensor<fp16, [2]>([1, 2])]\n"
              "        tensor<fp16, [2]> out = relu(x = w)[name = string(\"out\")];\n"),
         "model.mil line 6: expected ';', found 'tensor'"},
        {"a BLOBFILE without an offset",
         wrap("        tensor<fp16, [20]> w = const()[name = string(\"w\"), val = tensor<fp16, [20]>(BLOBFILE(path = string(\"x\")))];\n"),
         "model.mil line 5: BLOBFILE without a path and an offset"},
        {"an unterminated string", wrap("        tensor<fp16, [2]> w = const()[name = string(\"w), val = 1];\n"),
         "model.mil line 5: unterminated string"},
        {"the file cut short", wrap("").substr(0, 230), "model.mil line 5: expected an operation, found the end of the file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.text), c.message) << c.what;
    }
}

namespace {

// The offset and shape are pasted in as raw text, so a case can pass digits that no C++ integer
// type would hold. The shape appears both in the output's type and in the value's type, and the
// two stay equal.
std::string blobConst(const std::string& offset, const std::string& shape = "20") {
    return wrap("        tensor<fp16, [" + shape + "]> w = const()[name = string(\"w\"), val = tensor<fp16, [" + shape +
                "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + offset + ")))];\n");
}

}  // namespace

// Integers are read exactly, in their declared type: an offset past 2^53 keeps its last digit
// (a double would have moved it), and one beyond what its type holds is refused as written.
TEST(MilProgram, ReadsIntegersExactlyAndRefusesThoseTheirTypeCannotHold) {
    // 9007199254740993 is 2^53 + 1, the first integer a double cannot represent; read through one
    // it would become 9007199254740992.
    const auto program = parseMilProgram(blobConst("9007199254740993"), "model.mil");
    EXPECT_EQ(program.main("model.mil").operations.at(0).attribute("val")->blob->offset, 9007199254740993u);
    const auto ints = parseMilProgram(
        wrap("        tensor<int32, [3]> v = const()[name = string(\"v\"), val = tensor<int32, [3]>([-2147483648, 2147483647, +7])];\n"),
        "model.mil");
    // Both ends of the int32 range are accepted, as is an explicit plus sign.
    EXPECT_EQ(ints.main("model.mil").operations.at(0).attribute("val")->integers,
              (std::vector<std::int64_t>{-2147483648, 2147483647, 7}));

    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // The limits are 2^64 for what uint64 holds and 2^63 for what the engine takes, with a
    // different message for each. In the overflowing shape every dimension fits by itself, but
    // 2^31 * 2^31 * 4 = 2^64 does not.
    const std::vector<Case> cases{
        {"an offset beyond 64 bits", blobConst("18446744073709551616"),
         "model.mil line 5: the uint64 value 18446744073709551616 is out of range"},
        {"an offset beyond 2^63", blobConst("9223372036854775808"),
         "model.mil line 5: the uint64 value 9223372036854775808 is larger than any size or offset this engine reads"},
        {"a negative offset", blobConst("-64"), "model.mil line 5: the uint64 value -64 is out of range"},
        {"a fractional offset", blobConst("64.5"), "model.mil line 5: '64.5' is not an uint64 integer"},
        {"an int32 past its range",
         wrap("        tensor<int32, [1]> v = const()[name = string(\"v\"), val = tensor<int32, [1]>([2147483648])];\n"),
         "model.mil line 5: the int32 value 2147483648 is out of range"},
        {"a dimension beyond 64 bits", blobConst("64", "99999999999999999999"),
         "model.mil line 5: dimension 99999999999999999999 is out of range"},
        {"a shape whose product overflows", blobConst("64", "2147483648, 2147483648, 4"),
         "model.mil line 5: the shape tensor<fp16, [2147483648, 2147483648, 4]> has more elements than 64 bits count"},
        {"a negative dimension", blobConst("64", "-3"), "model.mil line 5: dimension -3 is negative"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.text), c.message) << c.what;
    }
}

// Nesting is bounded, so a hostile file cannot exhaust the stack: lists within lists, and
// literals within literals.
TEST(MilProgram, RefusesValuesNestedTooDeep) {
    auto nestedList = [](int depth) {
        return wrap("        tensor<int32, [1]> v = const()[name = string(\"v\"), val = tensor<int32, [1]>(" +
                    std::string(static_cast<std::size_t>(depth), '[') + "1" + std::string(static_cast<std::size_t>(depth), ']') +
                    ")];\n");
    };
    // With a bound of 64, 63 brackets parse and 64 are refused, so one level is taken by something
    // other than the lists.
    EXPECT_NO_THROW(parseMilProgram(nestedList(MilProgram::maxNesting - 1), "model.mil"));
    EXPECT_EQ(failure(nestedList(MilProgram::maxNesting)), "model.mil line 5: values nested more than 64 deep");
    EXPECT_EQ(failure(nestedList(100'000)), "model.mil line 5: values nested more than 64 deep");

    // This text never closes its literals, so the nesting message also shows that depth is checked
    // on the way in, before the end of the text is reached.
    std::string blobs;
    for (int i = 0; i < 100'000; ++i) blobs += "tensor<fp16, [20]>(BLOBFILE(path = ";
    EXPECT_EQ(failure(wrap("        tensor<fp16, [20]> w = const()[name = string(\"w\"), val = " + blobs + "\n")),
              "model.mil line 5: values nested more than 64 deep");
}
