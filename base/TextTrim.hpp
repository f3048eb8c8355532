#pragma once
// Trimming of texts the user typed or dictated.

#include <string>
#include <string_view>

namespace lark {

// `text` without the whitespace and line breaks at both ends (every character with the Unicode
// White_Space property: spaces of every width, tabs, line and paragraph separators, ...).
std::string trimmed(std::string_view text);
// The same, as a view into `text`.
std::string_view trimmedView(std::string_view text);

}  // namespace lark
