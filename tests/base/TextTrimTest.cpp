/*
 * Feeds UTF-8 strings from a table to lark::trimmed and compares the bytes, so multi-byte spaces
 * must go whole while inner spaces and the invalid byte 0xFF survive.
 */
#include <gtest/gtest.h>

#include "base/TextTrim.hpp"

TEST(TextTrim, RemovesUnicodeWhitespaceAndLineBreaksAtBothEndsOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n word \n", "word"},
        {"two  words", "two  words"},
        {"\u00A0\u3000Grüße\u2028\u2029", "Grüße"},  // no-break, ideographic, separators
        {"\u00A0", ""},
        {"ä ", "ä"},
        {"\xFF ok ", "\xFF ok"},  // ill-formed bytes are kept, never read past
    };
    for (const auto& c : cases) EXPECT_EQ(lark::trimmed(c.in), c.out) << c.in;
}
