#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dictation/CustomDictionary.hpp"

using lark::CustomDictionary;

namespace {

CustomDictionary dictionaryOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
    CustomDictionary d;
    for (const auto& [heard, written] : pairs) d.entries.push_back({lark::Uuid::random(), heard, written});
    return d;
}

}  // namespace

TEST(CustomDictionary, ReplacesWholeWordsInAnyCase) {
    const struct {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string in, out;
    } cases[] = {
        {{{"lark scriber", "Larkscriber"}}, "I use LARK SCRIBER daily", "I use Larkscriber daily"},
        {{{"lark scriber", "Larkscriber"}}, "lark scribers", "lark scribers"},
        {{{"lark scriber", "Larkscriber"}}, "Lark scriber, lark Scriber.", "Larkscriber, Larkscriber."},
        // Unicode letters are word characters; case folds in the Unicode sense
        {{{"bär", "Bear"}}, "Der BÄR und die bären", "Der Bear und die bären"},
        {{{"straße", "Street"}}, "STRASSE oder Straße", "Street oder Street"},  // full folding
        {{{"x", "y"}}, "x1 x_ äx x", "x1 x_ äx y"},
        {{{"ss", "S"}}, "ß ẞ", "S S"},
        {{{"kilo", "k"}}, "Kilo", "k"},                  // Kelvin sign
        {{{"stuff", "thing"}}, "STUﬀ ſtuff", "thing thing"},  // ligature, long s
        {{{"σοφός", "wise"}}, "ΣΟΦΌΣ σοφός", "wise wise"},   // final sigma
        {{{"i", "one"}}, "İ I", "İ one"},
        // an end that is not a word character needs a word character on its other side
        {{{"c++", "CPP"}}, "c++ code, c++x", "c++ code, CPPx"},
        {{{"+1", "plus one"}}, "call +1 or a+1", "call +1 or aplus one"},
        // in list order, each on the result of the ones before
        {{{"colour", "color"}, {"color", "hue"}}, "a colour", "a hue"},
        {{{"color", "hue"}, {"colour", "color"}}, "a colour", "a color"},
        // the written text is a template: "$0" is the match, "\" makes the next one literal
        {{{"hello", "$0!"}}, "HeLLo world", "HeLLo! world"},
        {{{"hello", "<$0|$0>"}}, "hello", "<hello|hello>"},
        {{{"hello", "\\$0"}}, "hello", "$0"},
        {{{"hello", "a\\\\b"}}, "hello", "a\\b"},
        {{{"hello", "end\\"}}, "hello", "end\\"},
        {{{"us dollars", "US$"}}, "10 us dollars", "10 US$"},
        {{{"five bucks", "$5"}}, "five bucks", "$5"},
        {{{"group", "$1 $ $$ ${x}"}}, "group", "$1 $ $$ ${x}"},
        {{{"larkscriber", "Larkscriber"}}, "LARKSCRIBER", "Larkscriber"},
        // entries with an empty side are skipped
        {{{"", "x"}, {"a", ""}}, "a b", "a b"},
        {{{"a", "b"}}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dictionaryOf(c.entries).apply(c.in), c.out) << c.in << " / " << c.entries[0].first;
    }
}

TEST(CustomDictionary, HeardTextIsMatchedLiterally) {
    for (std::string mark : {".", "|", "*", "+", "?", "^", "$", "\\", "(", ")", "[", "]", "{", "}",
                             "/", "#", "-", "&", " ", "\\E", "\\Q", "(?i)"}) {
        const auto heard = "a" + mark + "b";
        const auto d = dictionaryOf({{heard, "Z"}});
        EXPECT_EQ(d.apply("x " + heard + " y"), "x Z y") << heard;
        EXPECT_EQ(d.apply("x ab axb aab y"), "x ab axb aab y") << heard;
    }
}

TEST(CustomDictionary, EqualityIsEntryByEntryInOrder) {
    auto a = dictionaryOf({{"one", "1"}, {"two", "2"}});
    auto b = a;
    EXPECT_EQ(a, b);
    std::swap(b.entries[0], b.entries[1]);
    EXPECT_NE(a, b);
    b = a;
    b.entries[1].written = "II";
    EXPECT_NE(a, b);
}
