/*
 * Turns a pattern written for JavaScript, or a literal string, into compiled PCRE2 code and lists
 * where that code matches in a text. Both ways of construction first put the final pattern text
 * into `compiled_` and then call compile(), which fills `code_`. findAll() reads that code and
 * keeps its match state within the call. PCRE2's failures to compile or to match surface as
 * TokenizerError.
 */
#include "engines/tokenizer/SplitPattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "engines/tokenizer/BpeTokenizer.hpp"

namespace lark::engines {

namespace {

// JavaScript's white space: WhiteSpace and LineTerminator of ECMAScript.
constexpr std::string_view jsSpaceItems =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";

constexpr std::string_view contractions = "(?i:'s|'t|'re|'ve|'m|'ll|'d)";
// In UTF mode a caseless `s` also matches U+017F (long s), so both cases of the letters are
// spelled out.
constexpr std::string_view contractionsAscii =
    "(?:'([sS]|[tT]|[rR][eE]|[vV][eE]|[mM]|[lL][lL]|[dD]))";

// Rewrites the escapes whose meaning differs between JavaScript and PCRE2.
std::string translated(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 64);
    bool inClass = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (!inClass && pattern.substr(i, contractions.size()) == contractions) {
            out += contractionsAscii;
            // The loop's own ++i steps over the group's last byte.
            i += contractions.size() - 1;
            continue;
        }
        const char c = pattern[i];
        // An escape is consumed as a pair, so `\[` and `\]` do not open or close a class. A lone
        // backslash at the end is copied as it stands.
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[i + 1];
            ++i;
            if (e == 's') {
                // Inside a class the items go in bare, because brackets there would not nest:
                // `[\s,]` becomes `[`, the items, `,]`.
                if (inClass) {
                    out += jsSpaceItems;
                } else {
                    out += '[';
                    out += jsSpaceItems;
                    out += ']';
                }
            } else if (e == 'S' && !inClass) {
                out += "[^";
                out += jsSpaceItems;
                out += ']';
            } else {
                out += '\\';
                out += e;
            }
            continue;
        }
        if (c == '[' && !inClass) {
            inClass = true;
            out += c;
            // a ']' (or '^]') right after the opening bracket is a literal
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (c == ']' && inClass) inClass = false;
        out += c;
    }
    return out;
}

// Quotes the text with \Q...\E. A `\E` in the text would end the quoting early, so it is written
// outside the quotes: `a\Eb` becomes `\Qa\E\\E\Qb\E`.
std::string escaped(std::string_view text) {
    std::string out = "\\Q";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "\\E") {
            out += "\\E\\\\E\\Q";
            ++i;
        } else {
            out += text[i];
        }
    }
    out += "\\E";
    return out;
}

}  // namespace

struct SplitPattern::Code {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Code() { pcre2_code_free(code); }
};

SplitPattern::SplitPattern(std::string_view pattern, const std::string& source)
    : compiled_(translated(pattern)) {
    compile(source);
}

SplitPattern SplitPattern::literal(std::string_view text, const std::string& source) {
    SplitPattern p;
    p.compiled_ = escaped(text);
    p.compile(source);
    return p;
}

// Defaulted here, where Code is a complete type, as unique_ptr needs it to destroy one.
SplitPattern::SplitPattern(SplitPattern&&) noexcept = default;
SplitPattern& SplitPattern::operator=(SplitPattern&&) noexcept = default;
SplitPattern::~SplitPattern() = default;

// Needs `compiled_` to be set and valid UTF-8, since PCRE2's own check is turned off. The error
// offset counts bytes in the translated pattern, which is why the message quotes that one.
void SplitPattern::compile(const std::string& source) {
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled_.data()), compiled_.size(),
                      PCRE2_UTF | PCRE2_NO_UTF_CHECK, &error, &errorOffset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw TokenizerError(source + ": the pre-tokenizer's pattern does not compile (" +
                             reinterpret_cast<const char*>(message) + " at offset " +
                             std::to_string(errorOffset) + "): " + compiled_);
    }
    code_ = std::make_unique<Code>();
    code_->code = code;
    // Without JIT the pattern still works: findAll() then uses the interpreter.
    code_->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
}

// Appends to `matches` without clearing it. The match data belongs to this call, so concurrent
// calls share nothing that is written.
void SplitPattern::findAll(std::string_view text, std::vector<Match>& matches) const {
    struct Data {
        pcre2_match_data* data;
        ~Data() { pcre2_match_data_free(data); }
    } md{pcre2_match_data_create_from_pattern(code_->code, nullptr)};
    if (!md.data) throw std::bad_alloc();

    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    bool useJit = code_->jit;
    std::size_t at = 0;
    while (at <= text.size()) {
        int rc = useJit
                     ? pcre2_jit_match(code_->code, subject, text.size(), at, 0, md.data, nullptr)
                     : pcre2_match(code_->code, subject, text.size(), at, PCRE2_NO_UTF_CHECK,
                                   md.data, nullptr);
        // The same position is tried again, and the rest of this call stays with the interpreter.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            useJit = false;  // the interpreter keeps its backtracking on the heap
            continue;
        }
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof message);
            throw TokenizerError(std::string("the pre-tokenizer's pattern failed on the text: ") +
                                 reinterpret_cast<const char*>(message));
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
        const std::size_t start = ovector[0], end = ovector[1];
        if (end > start) {
            matches.push_back({start, end - start});
            at = end;
        } else {
            if (start >= text.size()) break;
            // step over one code point
            at = start + 1;
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        }
    }
}

}  // namespace lark::engines
