#include <gtest/gtest.h>

#include <string>

#include "dictation/CustomDictionary.hpp"
#include "dictation/DictationCleanup.hpp"

using lark::CustomDictionary;
using lark::DictationCleanup;

namespace {

std::string chain(const std::string& text) { return DictationCleanup::cleanUp(text, {}); }

// Words without punctuation, `length` characters in all: "word word … word".
std::string wordRun(std::size_t length) {
    std::string out;
    while (out.size() < length) out += out.empty() ? "word" : " word";
    return out;
}

}  // namespace

TEST(DictationCleanup, ChainOnFinishedDictations) {
    const struct {
        std::string in, out;
    } cases[] = {
        // fillers go as whole words, with one comma or period after them, in any case
        {"Ich äh glaube, ähm, das passt", "Ich glaube, das passt"},
        {"Ähm. Okay", "Okay"},
        {"Er kommt um zehn", "kommt zehn"},
        {"hmmm umbrella", "hmmm umbrella"},
        {"ÄH, das ist UHM gut", "das ist gut"},
        {"Das ist ähnlich, uh, erstaunlich", "Das ist ähnlich, erstaunlich"},
        {"Hm. Hmm, ähem. ähh uhm", ""},
        // nicht … sondern
        {"Wir treffen uns nicht am Montag, sondern am Dienstag", "Wir treffen uns am Dienstag"},
        {"NICHT rot SONDERN blau", "blau"},
        // a clause taken back: the whole stretch before the comma goes
        {"Send it to Anna, sorry Tom", "Tom"},
        {"Send it to Anna, no, Tom", "Send it to Anna, no, Tom"},
        {"Meet at five, ACTUALLY six", "six"},
        {"Hello there. Meet at five, wait six", "Hello there. six"},
        {"A, no B, no C", "C"},
        {"Send it to Anna,\nsorry\tTom", "Tom"},
        // a cut that exposes another one is cut again (the first clause is too long to reach
        // its comma until the second is gone)
        {wordRun(84) + ", no , no done", "done"},
        // spacing
        {"Hello ,  world !", "Hello, world!"},
        {"one\t\ttwo  \n three", "one two three"},
        {"one\ttwo", "one\ttwo"},
        {"line one\nline two", "line one\nline two"},
        {"Really ?  Yes ;  no :  fine", "Really? Yes; no: fine"},
        {"   ", ""},
        {" \n\t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(chain(c.in), c.out) << c.in;
}

TEST(DictationCleanup, StepsOnTheirOwn) {
    // fillers leave their whitespace to the spacing step
    EXPECT_EQ(DictationCleanup::removeFillers("Ich äh glaube, ähm, das"), "Ich  glaube,  das");
    EXPECT_EQ(DictationCleanup::removeFillers("um,. so"), ". so");  // one mark only
    EXPECT_EQ(DictationCleanup::tidySpacing(" a  b "), " a b ");    // ends are the chain's
    EXPECT_EQ(DictationCleanup::removeSelfCorrections(""), "");
    // the first pattern is done before the second and is not tried again after it
    EXPECT_EQ(DictationCleanup::removeSelfCorrections("nicht heute, morgen, no sondern bald"),
              "nicht heute, sondern bald");
    // the rejected part of "nicht … sondern" holds no comma or period and at most 60 characters
    EXPECT_EQ(DictationCleanup::removeSelfCorrections("nicht rot. sondern blau"),
              "nicht rot. sondern blau");
    const auto far = "nicht " + wordRun(61) + " sondern blau";
    EXPECT_EQ(DictationCleanup::removeSelfCorrections(far), far);
}

TEST(DictationCleanup, DictionaryComesLastOnTheTrimmedText) {
    CustomDictionary dictionary;
    dictionary.entries.push_back({lark::Uuid::random(), "lark scriber", "Larkscriber"});
    dictionary.entries.push_back({lark::Uuid::random(), "end", " end "});
    EXPECT_EQ(DictationCleanup::cleanUp("  um I use lark  scriber, the end  ", dictionary),
              "I use Larkscriber, the  end ");  // the dictionary's output is not trimmed
}

TEST(DictationCleanup, LongDictationIsHandledWhole) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "so äh we go on, no we stop and think ";
    const auto out = chain(text);
    EXPECT_EQ(out.find("äh"), std::string::npos);
    EXPECT_EQ(out.find(", no"), std::string::npos);
    EXPECT_EQ(out.rfind("we stop and think"), out.size() - std::string("we stop and think").size());
}
