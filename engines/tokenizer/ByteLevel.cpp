/*
 * Builds one byte-to-character table on first use and answers lookups in both directions from it,
 * so the two mappings stay inverse to each other.
 */
#include "engines/tokenizer/ByteLevel.hpp"

#include "engines/tokenizer/Utf8.hpp"

namespace lark::engines::byte_level {

namespace {

struct Alphabet {
    std::array<char32_t, 256> chars{};
    std::array<std::string, 256> texts;
    std::array<short, 512> byteOf{};  // code point (< 512) -> byte, or -1

    Alphabet() {
        byteOf.fill(-1);
        // Printable Latin-1 stands for itself; the other bytes take 256, 257, … in order.
        char32_t extra = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable =
                (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            chars[b] = printable ? static_cast<char32_t>(b) : extra++;
            utf8::append(texts[b], chars[b]);
            byteOf[chars[b]] = static_cast<short>(b);
        }
    }
};

const Alphabet& alphabet() {
    static const Alphabet a;
    return a;
}

}  // namespace

char32_t charOf(unsigned char byte) {
    return alphabet().chars[byte];
}

const std::string& textOf(unsigned char byte) {
    return alphabet().texts[byte];
}

std::optional<std::string> bytesOf(std::string_view token) {
    const Alphabet& a = alphabet();
    std::string bytes;
    bytes.reserve(token.size());
    for (std::size_t i = 0; i < token.size();) {
        const char32_t cp = utf8::next(token, i);
        // The range test comes first because it guards the index; a raw space then fails the
        // second test, since byte 32 is written as 288.
        if (cp >= a.byteOf.size() || a.byteOf[cp] < 0) return std::nullopt;
        bytes += static_cast<char>(a.byteOf[cp]);
    }
    return bytes;
}

}  // namespace lark::engines::byte_level
