#pragma once
// UTF-8 helpers of the tokenizer: repairing broken input the way a WHATWG decoder does, and
// walking code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace lark::engines::utf8 {

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool isValid(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD, exactly as the WHATWG
// "UTF-8 decode" (TextDecoder, Node's Buffer) does it.
std::string repaired(std::string_view text);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);

// The code point starting at text[i] in valid UTF-8, advancing i past it.
char32_t next(std::string_view text, std::size_t& i);

}  // namespace lark::engines::utf8
