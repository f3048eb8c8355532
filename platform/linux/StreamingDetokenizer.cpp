#include "platform/linux/StreamingDetokenizer.hpp"

#include <string_view>

namespace lark::linux_ {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
// A UTF-8 character spans at most four byte-level tokens; more pending tokens that still end
// broken are a real broken sequence and go out as they are.
constexpr std::size_t maxPending = 4;

}  // namespace

void StreamingDetokenizer::add(platform::TokenId token) {
    pending_.push_back(token);
    std::string piece = tokenizer_.decode(pending_, /*skipSpecialTokens=*/true);
    if (std::string_view(piece).ends_with(replacement) && pending_.size() < maxPending) return;
    text_ += piece;
    pending_.clear();
}

std::string StreamingDetokenizer::finish() {
    if (!pending_.empty()) {
        text_ += tokenizer_.decode(pending_, /*skipSpecialTokens=*/true);
        pending_.clear();
    }
    return text_;
}

}  // namespace lark::linux_
