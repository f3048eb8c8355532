#pragma once
// The GPT-2 byte-level alphabet: every byte is written as one printable code point, so that a
// vocabulary of strings can hold arbitrary bytes (a space is "Ġ", a newline "Ċ").

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lark::engines::byte_level {

// The code point that stands for `byte`.
char32_t charOf(unsigned char byte);

// The UTF-8 form of the code point that stands for `byte`.
const std::string& textOf(unsigned char byte);

// The bytes a stored token stands for; empty when a character of it is not in the alphabet.
std::optional<std::string> bytesOf(std::string_view token);

}  // namespace lark::engines::byte_level
