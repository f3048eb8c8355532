#pragma once
// A pre-tokenizer's regular expression, compiled with PCRE2 (UTF mode, JIT) so that it matches
// as the reference tokenizer's JavaScript `u` regular expressions do:
//   - `\s` / `\S` mean JavaScript's white space (Unicode White_Space plus U+FEFF, without U+0085
//     and U+180E), written out as classes;
//   - `\d`, `\w` and `\b` stay ASCII, as in JavaScript (PCRE2's UCP mode is not used for them);
//   - `\p{…}` are Unicode properties, and caseless matching folds Unicode;
//   - the GPT-2 contraction group `(?i:'s|'t|'re|'ve|'m|'ll|'d)` matches exactly the ASCII
//     upper and lower cases, as the reference rewrites it.
// A compiled pattern is immutable and may be used from several threads at once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lark::engines {

class SplitPattern {
public:
    struct Match {
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    // Throws TokenizerError naming `source` when the pattern does not compile.
    SplitPattern(std::string_view pattern, const std::string& source);
    // A literal string, matched as it stands.
    static SplitPattern literal(std::string_view text, const std::string& source);

    SplitPattern(SplitPattern&&) noexcept;
    SplitPattern& operator=(SplitPattern&&) noexcept;
    ~SplitPattern();

    // Every non-empty match in `text` (valid UTF-8), left to right, without overlaps. An empty
    // match moves the search on by one code point.
    void findAll(std::string_view text, std::vector<Match>& matches) const;

    // The pattern as PCRE2 compiles it (for tests and messages).
    const std::string& compiled() const { return compiled_; }

private:
    struct Code;
    SplitPattern() = default;
    void compile(const std::string& source);
    std::string compiled_;
    std::unique_ptr<Code> code_;
};

}  // namespace lark::engines
