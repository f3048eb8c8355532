/*
 * Checks that random identifiers survive a trip through their 36-character text, and that parsing
 * takes one dashed layout in either letter case and yields an empty result otherwise.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "base/Uuid.hpp"

using lark::Uuid;

TEST(Uuid, RandomOnesAreVersion4WrittenUpperCaseAndReadBack) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = Uuid::random();
        const auto text = id.text();
        // Stops the test here on a wrong length, because positions 14 and 19 are indexed below.
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4') << text;                             // version
        // The top two bits of this digit are 10, which leaves 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;  // variant
        for (char c : text) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F'));
        EXPECT_EQ(Uuid::parse(text), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParseAcceptsEitherCaseAndRejectsAnythingElse) {
    const auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(upper->bytes()[0], 0xE6);
    EXPECT_EQ(upper->bytes()[15], 0x5F);
    EXPECT_EQ(Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), upper);
    EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000"), Uuid());

    // Near misses include the dashless form, 35 and 37 characters, an underscore for a dash, and a
    // dash moved one place with the length still 36.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
                            "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
                            "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "{621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}
