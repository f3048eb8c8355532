/*
 * Checks UTF-8 by decoding it once with ICU, and builds a break iterator through ICU calls that
 * share one status.
 */
#include "base/TextBreaks.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace lark {

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // The offsets below are 32-bit, so a longer text is refused before the cast could change its
    // length.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

TextBreaks::TextBreaks(Unit unit, std::string_view text) : size_(text.size()) {
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status_);
    const auto root = icu::Locale::getRoot();
    iterator_.reset(unit == Unit::character
                        ? icu::BreakIterator::createCharacterInstance(root, status_)
                        : icu::BreakIterator::createWordInstance(root, status_));
    if (U_SUCCESS(status_) && iterator_) iterator_->setText(text_, status_);
    // ICU calls do nothing once the status holds a failure, so this one check covers opening,
    // creating and setText.
    if (U_FAILURE(status_)) iterator_.reset();
}

TextBreaks::~TextBreaks() { utext_close(text_); }

const char* TextBreaks::error() const { return u_errorName(status_); }

}  // namespace lark
