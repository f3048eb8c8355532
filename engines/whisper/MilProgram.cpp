/*
 * Turns the text of a MIL program into functions, operations, types and literals in two passes:
 * the whole text is first cut into tokens with their line numbers, then a recursive-descent parser
 * consumes them left to right. The parser has roughly one method per grammar construct; they share
 * a single read position and a nesting counter, and look ahead at most one token past the current
 * one. Syntax errors are thrown as WhisperModelError with the file and line, so no partial program
 * is returned. The small look-ups at the end let later code query arguments, attributes and shapes
 * by name.
 */
#include "engines/whisper/MilProgram.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "engines/whisper/WhisperModelError.hpp"

namespace lark::engines::whisper {

namespace {

// `end` marks the one token after the last real one, which lets the parser look ahead without
// testing for the end of the list.
enum class TokenKind { identifier, number, string, punctuation, end };

struct Token {
    TokenKind kind = TokenKind::end;
    std::string text;  // a string token holds its unescaped contents
    int line = 0;
};

// A dot or an @ inside a name keeps it one token, so `a.b` is not split. The cast is needed
// because std::isalnum is undefined for negative char values.
bool identifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '.';
}

// The branches are tried in order, and the order matters: a sign that begins a number is
// recognised before `->`, and a character that fits none of the branches is an error.
std::vector<Token> tokenize(std::string_view text, const std::string& file) {
    std::vector<Token> tokens;
    // The programs average over 3 characters a token with its separator: room for their tokens in
    // one go (an encoder's 2 MB program regrown step by step copies its tokens over and over into
    // fresh pages); a denser program still grows as it needs.
    tokens.reserve(text.size() / 3 + 1);
    int line = 1;
    std::size_t i = 0;
    // Captures `line` by reference, so the message names the line reached when the fault is met.
    auto fail = [&](const std::string& what) {
        throw WhisperModelError(file + " line " + std::to_string(line) + ": " + what);
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '"') {
            std::string value;
            ++i;
            while (true) {
                // A string has to close on the line where it opens.
                if (i >= text.size() || text[i] == '\n') fail("unterminated string");
                if (text[i] == '"') break;
                // Drops the backslash and keeps the next character as it stands, so an escaped
                // quote does not end the string and an escaped backslash is one backslash.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            ++i;
            tokens.push_back({TokenKind::string, std::move(value), line});
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   ((c == '-' || c == '+') && i + 1 < text.size() &&
                    (std::isdigit(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '.' ||
                     text[i + 1] == 'i' || text[i + 1] == 'n'))) {
            // A sign counts as part of a number only before a digit, a dot, or the i or n of
            // `-inf` and `-nan`. Unsigned `inf` and `nan` become identifiers instead, and
            // literalBody turns them back into numbers.
            const std::size_t start = i++;
            while (i < text.size()) {
                const char d = text[i];
                const char previous = text[i - 1];
                // A sign inside a number is accepted just after an exponent letter, so `1e-5` and
                // `0x1p+3` each stay one token. The text is not validated here; that waits until
                // the literal's type is known.
                const bool exponentSign = (d == '-' || d == '+') &&
                                          (previous == 'e' || previous == 'E' || previous == 'p' ||
                                           previous == 'P');
                if (!(std::isalnum(static_cast<unsigned char>(d)) || d == '.' || exponentSign)) break;
                ++i;
            }
            tokens.push_back({TokenKind::number, std::string(text.substr(start, i - start)), line});
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
            const std::size_t start = i;
            while (i < text.size() && identifierChar(text[i])) ++i;
            tokens.push_back({TokenKind::identifier, std::string(text.substr(start, i - start)), line});
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '>') {
            tokens.push_back({TokenKind::punctuation, "->", line});
            i += 2;
        } else if (std::string_view("()[]{}<>,=;:").find(c) != std::string_view::npos) {
            tokens.push_back({TokenKind::punctuation, std::string(1, c), line});
            ++i;
        } else {
            fail(std::string("unexpected character '") + c + "'");
        }
    }
    // Added even for empty text, so the list is never empty; peek() and next() rely on that.
    tokens.push_back({TokenKind::end, "", line});
    return tokens;
}

// These names may stand alone as a type or as the element type of a tensor; an integer type added
// here also needs a range in integerTypes, or its values would be read as floats.
const std::set<std::string, std::less<>> scalarTypes{
    "fp16", "fp32", "fp64", "bf16", "int4", "int8", "int16", "int32", "int64", "uint1", "uint2",
    "uint3", "uint4", "uint6", "uint8", "uint16", "uint32", "uint64", "bool", "string"};
// Followed by `<` and their parameters. Only tensor and state have theirs parsed; the others are
// skipped over.
const std::set<std::string, std::less<>> compoundTypes{"tensor", "dict", "list", "tuple", "state"};

// The values each integer type holds. uint64 stops at 2^63 − 1: no size or offset of a file
// this engine reads is larger.
struct IntegerRange {
    // Both bounds are inclusive.
    std::int64_t low;
    std::int64_t high;
};
const std::map<std::string, IntegerRange, std::less<>> integerTypes{
    {"int4", {-8, 7}},
    {"int8", {-128, 127}},
    {"int16", {-32768, 32767}},
    {"int32", {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}},
    {"int64", {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
    {"uint1", {0, 1}},
    {"uint2", {0, 3}},
    {"uint3", {0, 7}},
    {"uint4", {0, 15}},
    {"uint6", {0, 63}},
    {"uint8", {0, 255}},
    {"uint16", {0, 65535}},
    {"uint32", {0, std::numeric_limits<std::uint32_t>::max()}},
    {"uint64", {0, std::numeric_limits<std::int64_t>::max()}},
    {"bool", {0, 1}},
};

// A decimal integer exactly as written, or none when the text is not one or overflows 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text, bool& overflow) {
    overflow = false;
    // std::from_chars takes a leading minus but not a plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        overflow = true;
        return std::nullopt;
    }
    // The whole text has to be consumed: `12.5` and `0x10` both stop early and give none, with
    // `overflow` left false so the caller can tell them from a number that is too large.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A float as C writes it (decimal, hex such as -0x1.388p+13, inf, nan), independent of the
// locale; none when the text is not one.
std::optional<double> floatNumber(std::string_view text) {
    // The sign is taken off first and applied at the end, because the hex prefix comes after it.
    // For `-0x1.8p+1` the sign and `0x` go, `1.8p+1` reads as 1.5 · 2 = 3, and the result is −3.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto format = std::chars_format::general;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // std::from_chars does not accept the `0x` prefix; the hex format has to be named instead.
        text.remove_prefix(2);
        format = std::chars_format::hex;
    }
    // Refuses a second sign, which std::from_chars would otherwise accept when it is a minus.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    // a value beyond double's range is not refused: it stands for an infinity or zero
    if ((error != std::errc() && error != std::errc::result_out_of_range) || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Reads one program from a token list it owns. That list is never changed after construction, so
// the token references handed out by peek() and next() stay valid while parsing moves on, and
// errors can point back at an earlier token. The file name is kept by reference and must outlive
// the parser.
class Parser {
public:
    Parser(std::vector<Token> tokens, const std::string& file)
        : tokens_(std::move(tokens)), file_(file) {}

    MilProgram program() {
        MilProgram program;
        expectWord("program");
        expect("(");
        const auto& version = next();
        if (version.kind != TokenKind::number) fail(version, "expected the program version");
        program.version = version.text;
        expect(")");
        // Any version beginning with `1.` is accepted. The check comes after the closing
        // parenthesis but still reports the version's own token.
        if (program.version.rfind("1.", 0) != 0) {
            fail(version, "program version " + program.version + " is not one this engine reads");
        }
        // The program's attributes are parsed to move past them and then dropped.
        if (peekIs("[")) attributeBlock();
        expect("{");
        while (!peekIs("}")) program.functions.push_back(function());
        expect("}");
        if (peek().kind != TokenKind::end) fail(peek(), "text after the end of the program");
        return program;
    }

private:
    [[noreturn]] void fail(const Token& at, const std::string& what) const {
        throw WhisperModelError(file_ + " line " + std::to_string(at.line) + ": " + what);
    }
    const Token& peek(std::size_t ahead = 0) const {
        // Clamped to the end token, so looking ahead at the last tokens stays inside the list.
        return tokens_[std::min(position_ + ahead, tokens_.size() - 1)];
    }
    const Token& next() {
        const Token& token = tokens_[position_];
        // Never steps past the end token. A loop waiting for a closing bracket therefore meets the
        // end token again and again, until an expect() or identifier() inside it fails and reports
        // the end of the file.
        if (position_ + 1 < tokens_.size()) ++position_;
        return token;
    }
    bool peekIs(std::string_view punctuation, std::size_t ahead = 0) const {
        const auto& token = peek(ahead);
        return token.kind == TokenKind::punctuation && token.text == punctuation;
    }
    std::string describe(const Token& token) const {
        return token.kind == TokenKind::end ? "the end of the file" : "'" + token.text + "'";
    }
    void expect(std::string_view punctuation) {
        const auto& token = next();
        if (token.kind != TokenKind::punctuation || token.text != punctuation) {
            fail(token, "expected '" + std::string(punctuation) + "', found " + describe(token));
        }
    }
    void expectWord(std::string_view word) {
        const auto& token = next();
        if (token.kind != TokenKind::identifier || token.text != word) {
            fail(token, "expected '" + std::string(word) + "', found " + describe(token));
        }
    }
    std::string identifier(const char* what) {
        const auto& token = next();
        if (token.kind != TokenKind::identifier) {
            fail(token, std::string("expected ") + what + ", found " + describe(token));
        }
        return token.text;
    }

    // Whether a type starts here (a compound type, or a scalar type used as a literal).
    bool typeStarts() const {
        const auto& token = peek();
        if (token.kind != TokenKind::identifier) return false;
        // Requires the `<`, so a variable named `state` or `list` is still read as a variable.
        if (compoundTypes.contains(token.text)) return peekIs("<", 1);
        return scalarTypes.contains(token.text);
    }

    // A bare scalar type becomes a tensor with an empty shape: `int32` gives kind tensor, dtype
    // int32 and, by elementCount(), one element.
    MilType type() {
        const auto& start = peek();
        MilType t;
        t.kind = identifier("a type");
        if (scalarTypes.contains(t.kind)) {
            t.dtype = t.kind;
            t.kind = "tensor";
            return t;
        }
        if (!compoundTypes.contains(t.kind)) fail(start, "unknown type '" + t.kind + "'");
        expect("<");
        if (t.kind == "tensor" || t.kind == "state") {
            t.dtype = identifier("an element type");
            if (!scalarTypes.contains(t.dtype)) fail(start, "unknown element type '" + t.dtype + "'");
            expect(",");
            expect("[");
            // Counts the elements so far, with a limit of 2^60 − 1. For [2^30, 2^30] the second
            // step compares 2^30 with (2^60 − 1) / 2^30, which rounds down to 2^30 − 1, and flags
            // an overflow; for [2^30, 2^29] the quotient is 2^31 − 1 and the shape passes.
            std::int64_t elements = 1;
            // Only noted inside the loop and reported after the closing bracket, so that the
            // message can be built from the complete shape.
            bool overflowed = false;
            while (!peekIs("]")) {
                const auto& dim = next();
                if (dim.kind == TokenKind::number) {
                    bool overflow = false;
                    const auto value = decimalInteger(dim.text, overflow);
                    if (overflow) fail(dim, "dimension " + dim.text + " is out of range");
                    if (!value) fail(dim, "dimension '" + dim.text + "' is not an integer");
                    if (*value < 0) fail(dim, "dimension " + dim.text + " is negative");
                    t.shape.push_back(*value);
                    // room for 8-byte elements, so byte sizes never overflow either
                    if (*value != 0 && elements > std::numeric_limits<std::int64_t>::max() / 8 / *value) {
                        overflowed = true;
                    }
                    // Skipped once the flag is set, since the multiplication itself would overflow
                    // a signed integer, which is undefined.
                    if (!overflowed) elements *= *value;
                } else if (dim.kind == TokenKind::identifier) {
                    // It takes no part in the overflow count; milShapeText() prints it as `?`.
                    t.shape.push_back(-1);  // a symbolic dimension
                } else {
                    fail(dim, "expected a dimension, found " + describe(dim));
                }
                if (!peekIs("]")) expect(",");
            }
            expect("]");
            if (overflowed) fail(start, "the shape " + t.text() + " has more elements than 64 bits count");
            expect(">");
            return t;
        }
        // dict<…>, list<…>, tuple<…>: kept by kind only
        int depth = 1;
        // Starts at depth 1 for the `<` already consumed and ends at its match, so nested
        // parameters are skipped whole. A `->` is a token of its own and does not close a level.
        while (depth > 0) {
            const auto& token = next();
            if (token.kind == TokenKind::end) fail(token, "unterminated type");
            if (token.kind == TokenKind::punctuation && token.text == "<") ++depth;
            if (token.kind == TokenKind::punctuation && token.text == ">") --depth;
        }
        return t;
    }

    // A number of the literal's type: an integer type's exactly and within its range.
    void number(const Token& token, MilLiteral& literal) {
        // A type without a range is read as a float, and its value goes into `numbers` alone.
        const auto integer = integerTypes.find(literal.type.dtype);
        if (integer == integerTypes.end()) {
            const auto value = floatNumber(token.text);
            if (!value) fail(token, "'" + token.text + "' is not a number");
            literal.numbers.push_back(*value);
            return;
        }
        const auto& type = literal.type.dtype;
        bool overflow = false;
        const auto value = decimalInteger(token.text, overflow);
        // Text that is not an integer is told apart from one that does not fit, because both come
        // back without a value.
        if (!value && !overflow) fail(token, "'" + token.text + "' is not an " + type + " integer");
        const auto [low, high] = integer->second;
        // `overflow` has to be tested first: there is no value to compare when it is set.
        if (overflow || *value < low || *value > high) {
            // The text is read again as unsigned only to choose the message. 9223372036854775808,
            // which is 2^63, is a valid uint64 above the range kept here and gets the more exact
            // wording.
            std::uint64_t unsignedValue = 0;
            const auto* begin = token.text.data() + (token.text.front() == '+' ? 1 : 0);
            const auto* end = token.text.data() + token.text.size();
            const auto [stop, error] = std::from_chars(begin, end, unsignedValue);
            if (type == "uint64" && error == std::errc() && stop == end) {
                fail(token, "the uint64 value " + token.text + " is larger than any size or offset this engine reads");
            }
            fail(token, "the " + type + " value " + token.text + " is out of range");
        }
        // Stored twice: `integers` is exact, while the double in `numbers` can round above 2^53.
        // Sizes and offsets should be read from `integers`.
        literal.integers.push_back(*value);
        literal.numbers.push_back(static_cast<double>(*value));
    }

    // Counts one level of nesting for as long as it lives.
    class Nested {
    public:
        // Bounds the recursion of literalValue() and literalBody(), so deeply nested input ends in
        // an error rather than exhausting the stack. A literal counts one level and each bracket
        // in it another: `tensor<int32, [1, 1]>([[1]])` reaches three.
        Nested(Parser& parser, const Token& at) : parser_(parser) {
            if (++parser_.depth_ > MilProgram::maxNesting) {
                parser_.fail(at, "values nested more than " + std::to_string(MilProgram::maxNesting) + " deep");
            }
        }
        ~Nested() { --parser_.depth_; }
        // A copy would lower the counter a second time when destroyed.
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

    private:
        Parser& parser_;
    };

    // The contents of a literal's parentheses, appended to `literal`.
    void literalBody(MilLiteral& literal) {
        const auto& token = peek();
        if (token.kind == TokenKind::identifier && token.text == "BLOBFILE") {
            next();
            expect("(");
            MilBlobReference blob;
            bool havePath = false;
            bool haveOffset = false;
            while (!peekIs(")")) {
                const auto key = identifier("'path' or 'offset'");
                expect("=");
                // A full typed literal such as `uint64(64)`, so the offset goes through the same
                // range check as other integers and is taken from `integers`, unrounded.
                const auto value = literalValue();
                if (key == "path" && value.strings.size() == 1) {
                    blob.path = value.strings.front();
                    havePath = true;
                } else if (key == "offset" && value.integers.size() == 1 && value.integers.front() >= 0) {
                    blob.offset = static_cast<std::uint64_t>(value.integers.front());
                    haveOffset = true;
                } else {
                    // Also reached when the key is known but its value has the wrong kind or
                    // count.
                    fail(token, "BLOBFILE argument '" + key + "' is not understood");
                }
                if (!peekIs(")")) expect(",");
            }
            expect(")");
            // The arguments may come in either order, but both are required.
            if (!havePath || !haveOffset) fail(token, "BLOBFILE without a path and an offset");
            literal.blob = std::move(blob);
            return;
        }
        if (token.kind == TokenKind::punctuation && (token.text == "[" || token.text == "{")) {
            const Nested nested(*this, token);
            const std::string close = token.text == "[" ? "]" : "}";
            next();
            while (!peekIs(close)) {
                literalBody(literal);
                // A comma is required between elements; one directly before the closing bracket is
                // accepted too, as the loop then sees the bracket and stops. The other lists of
                // the grammar work the same way.
                if (!peekIs(close)) expect(",");
            }
            expect(close);
            return;
        }
        const auto& value = next();
        if (value.kind == TokenKind::string) {
            literal.strings.push_back(value.text);
        } else if (value.kind == TokenKind::number) {
            number(value, literal);
        } else if (value.kind == TokenKind::identifier &&
                   (value.text == "true" || value.text == "false")) {
            // Fills both lists, so a boolean can be read through either one.
            literal.numbers.push_back(value.text == "true" ? 1.0 : 0.0);
            literal.integers.push_back(value.text == "true" ? 1 : 0);
        } else if (value.kind == TokenKind::identifier && (value.text == "inf" || value.text == "nan")) {
            // Goes through number(), which refuses these words when the literal has an integer
            // type.
            number(value, literal);
        } else {
            fail(value, "expected a value, found " + describe(value));
        }
    }

    MilLiteral literalValue() {
        const Nested nested(*this, peek());
        MilLiteral literal;
        literal.type = type();
        expect("(");
        // Empty parentheses are allowed and leave the literal with a type and no values.
        if (!peekIs(")")) literalBody(literal);
        expect(")");
        return literal;
    }

    MilValue value() {
        MilValue v;
        // Sets either the literal or the variable name, never both; operandsOf() tells them apart
        // by the empty name.
        if (typeStarts()) {
            v.literal = literalValue();
        } else {
            v.variable = identifier("a variable or a value");
        }
        return v;
    }

    std::vector<std::pair<std::string, MilLiteral>> attributeBlock() {
        std::vector<std::pair<std::string, MilLiteral>> attributes;
        expect("[");
        while (!peekIs("]")) {
            auto name = identifier("an attribute name");
            expect("=");
            // Repeated names are all kept in order, and attribute() returns the first.
            attributes.emplace_back(std::move(name), literalValue());
            if (!peekIs("]")) expect(",");
        }
        expect("]");
        return attributes;
    }

    // Inputs are written type first, then name. The outputs follow the body, as in `} -> (a, b);`,
    // and are names only, whose types stand where the operations declare them.
    MilFunction function() {
        MilFunction f;
        expectWord("func");
        f.name = identifier("a function name");
        if (peekIs("<")) {
            next();
            f.opset = identifier("an opset");
            expect(">");
        }
        expect("(");
        while (!peekIs(")")) {
            MilNamedType input;
            input.type = type();
            input.name = identifier("an input name");
            f.inputs.push_back(std::move(input));
            if (!peekIs(")")) expect(",");
        }
        expect(")");
        // Parsed and dropped, like the program's own attributes.
        if (peekIs("[")) attributeBlock();
        expect("{");
        while (!peekIs("}")) f.operations.push_back(operation());
        expect("}");
        expect("->");
        expect("(");
        while (!peekIs(")")) {
            f.outputs.push_back(identifier("an output name"));
            if (!peekIs(")")) expect(",");
        }
        expect(")");
        expect(";");
        return f;
    }

    MilOperation operation() {
        MilOperation op;
        // Taken before anything is consumed, so it is the line where the first output's type
        // begins.
        op.line = peek().line;
        while (true) {
            if (!typeStarts()) fail(peek(), "expected an operation, found " + describe(peek()));
            MilNamedType output;
            output.type = type();
            output.name = identifier("an output name");
            op.outputs.push_back(std::move(output));
            // An operation may declare several outputs, each with its own type, separated by
            // commas before the `=`.
            if (!peekIs(",")) break;
            next();
        }
        expect("=");
        op.type = identifier("an operation type");
        expect("(");
        while (!peekIs(")")) {
            MilArgument argument;
            argument.name = identifier("an argument name");
            expect("=");
            if (peekIs("(")) {
                next();
                // Recorded even for a single value in parentheses, because variable() answers only
                // for a plain argument.
                argument.tuple = true;
                while (!peekIs(")")) {
                    argument.values.push_back(value());
                    if (!peekIs(")")) expect(",");
                }
                expect(")");
            } else {
                argument.values.push_back(value());
            }
            op.arguments.push_back(std::move(argument));
            if (!peekIs(")")) expect(",");
        }
        expect(")");
        if (peekIs("[")) op.attributes = attributeBlock();
        // Refused here rather than skipped, since dropping a block would change what the operation
        // computes.
        if (peekIs("{")) fail(peek(), "operation '" + op.type + "' has nested blocks, which this engine does not run");
        expect(";");
        return op;
    }

    std::vector<Token> tokens_;
    const std::string& file_;
    // Moved by next() alone, and only forward.
    std::size_t position_ = 0;
    int depth_ = 0;
};

}  // namespace

std::string milShapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
    }
    return s + "]";
}

std::string MilType::text() const {
    if (kind != "tensor") return kind + "<…>";
    return "tensor<" + dtype + ", " + milShapeText(shape) + ">";
}

// A symbolic dimension counts as 0 and makes the whole product 0: [2, ?, 3] gives 2, then 0, then
// 0. An empty shape gives 1.
std::int64_t MilType::elementCount() const {
    std::int64_t n = 1;
    for (const auto d : shape) {
        // The builtin returns true when the product does not fit, which avoids undefined signed
        // overflow.
        if (__builtin_mul_overflow(n, d < 0 ? 0 : d, &n)) {
            throw WhisperModelError("the shape " + text() + " has more elements than 64 bits count");
        }
    }
    return n;
}

// Returns the first match, as a pointer into this operation that is valid only while its argument
// list is unchanged.
const MilArgument* MilOperation::argument(std::string_view name) const {
    for (const auto& a : arguments) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// An empty name covers a missing argument, a tuple and an inline literal alike; use argument() to
// tell them apart.
std::string MilOperation::variable(std::string_view name) const {
    const auto* a = argument(name);
    if (!a || a->tuple || a->values.size() != 1) return {};
    return a->values.front().variable;
}

const MilLiteral* MilOperation::attribute(std::string_view name) const {
    for (const auto& [key, value] : attributes) {
        if (key == name) return &value;
    }
    return nullptr;
}

// The reference points into `functions`, so the program has to outlive it.
const MilFunction& MilProgram::main(const std::string& file) const {
    for (const auto& f : functions) {
        if (f.name == "main") return f;
    }
    throw WhisperModelError(file + ": the program has no function 'main'");
}

MilProgram parseMilProgram(std::string_view text, const std::string& file) {
    // Tokenizing finishes before parsing begins, so an illegal character near the end is reported
    // ahead of a grammar fault on an earlier line.
    return readingFile(file, [&] { return Parser(tokenize(text, file), file).program(); });
}

}  // namespace lark::engines::whisper
