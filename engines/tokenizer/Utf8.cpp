/*
 * Checks, repairs, writes and reads UTF-8. isValid() and repaired() share one strict step,
 * sequenceAt(), which judges a single sequence and says how far to skip when it is broken.
 * append() and next() do plain bit packing without such checks, so they rely on valid input.
 */
#include "engines/tokenizer/Utf8.hpp"

namespace lark::engines::utf8 {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at text[i], or 0 when it is ill-formed; `consumed`
// receives the length of the maximal ill-formed prefix (at least 1) in that case.
std::size_t sequenceAt(std::string_view text, std::size_t i, std::size_t& consumed) {
    // Through unsigned char, as a plain char may be negative for bytes from 0x80 up.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    consumed = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A lower second byte would be an overlong form of a code point below U+0800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // Anything higher would pass U+10FFFF.
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes, the overlong leads C0 and C1, and F5 to FF cannot start a sequence.
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) {
            consumed = k;
            return 0;
        }
        const unsigned char b = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            // The offending byte is left out, since it may start a sequence itself: in E2 82 41
            // two bytes are consumed and the 41 survives as `A`.
            consumed = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

bool isValid(std::string_view text) {
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceAt(text, i, consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// ED A0 80, a surrogate, yields three U+FFFD: A0 is out of range after ED, and then A0 and 80 fail
// as leads. `consumed` is at least 1, so the loop advances.
std::string repaired(std::string_view text) {
    if (isValid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceAt(text, i, consumed);
        if (n == 0) {
            out += replacement;
            i += consumed;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// U+20AC takes the three-byte branch and gives E2 82 AC. The value is not checked, so surrogates
// and values above U+10FFFF are the caller's to exclude.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The lead byte alone decides the length, and the bytes after it are read without a bounds check.
char32_t next(std::string_view text, std::size_t& i) {
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[k]));
    };
    const char32_t lead = b(i);
    if (lead < 0x80) {
        i += 1;
        return lead;
    }
    if (lead < 0xE0) {
        const char32_t cp = ((lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return cp;
    }
    if (lead < 0xF0) {
        const char32_t cp = ((lead & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return cp;
    }
    const char32_t cp = ((lead & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) |
                        ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return cp;
}

}  // namespace lark::engines::utf8
