// The tokenizer on small tokenizer.json files written here: Whisper's shape (the GPT-2 pattern
// through ByteLevel's own regex, merges as "a b" strings, special and timestamp tokens, a
// TemplateProcessing post-processor), and the faults a loader must name.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/tokenizer/BpeTokenizer.hpp"
#include "engines/tokenizer/ByteLevel.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/SoundFixtures.hpp"
#include "tests/support/TokenizerFiles.hpp"

using namespace lark::engines;
using lark::test::addedToken;
using nlohmann::json;

namespace {

const std::string G = "\u0120";  // "Ġ", the byte-level space

// A Whisper-shaped tokenizer.json over a handful of merges.
struct WhisperShape {
    lark::test::ByteVocabulary v;
    TokenId he, ll, hell, hello, gw, orr, gwor, ld, gworld, gg, gb, apos_s, t_apos;
    TokenId eot, sot, en, transcribe, notimestamps, t0, t1;
    json file;

    // Parts are merged before the wholes that use them (he and ll before hell), because a merge
    // may only use tokens that are in the vocabulary.
    WhisperShape() {
        he = v.merge("h", "e");
        ll = v.merge("l", "l");
        hell = v.merge("he", "ll");
        hello = v.merge("hell", "o");
        gw = v.merge(G, "w");
        orr = v.merge("o", "r");
        gwor = v.merge(G + "w", "or");
        ld = v.merge("l", "d");
        gworld = v.merge(G + "wor", "ld");
        gg = v.merge(G, G);
        gb = v.merge(G, "b");
        t_apos = v.merge("t", "'");  // tempting across a contraction's split
        apos_s = v.merge("'", "s");
        // The end token takes the next free id and the other added tokens count up from it, which
        // makes t1 the highest id in the file. The tests take t1 + 1 and up for tokens of their
        // own.
        eot = v.next++;
        v.vocab["<|endoftext|>"] = eot;  // in the vocabulary and added, as Whisper has it
        sot = eot + 1;
        en = eot + 2;
        transcribe = eot + 3;
        notimestamps = eot + 4;
        t0 = eot + 5;
        t1 = eot + 6;
        // The last argument of addedToken marks a token as special. The two timestamps are added
        // but not special, which decides whether they survive decoding without specials.
        file = lark::test::byteLevelTokenizerFile(
            v,
            {addedToken(eot, "<|endoftext|>", true), addedToken(sot, "<|startoftranscript|>", true),
             addedToken(en, "<|en|>", true), addedToken(transcribe, "<|transcribe|>", true),
             addedToken(notimestamps, "<|notimestamps|>", true), addedToken(t0, "<|0.00|>", false),
             addedToken(t1, "<|0.02|>", false)});
        // The template puts two tokens before the text and one after it. Its special_tokens table
        // is empty, so the ids have to be found by the tokens' names.
        file["post_processor"] = {
            {"type", "TemplateProcessing"},
            {"single",
             {{{"SpecialToken", {{"id", "<|startoftranscript|>"}, {"type_id", 0}}}},
              {{"SpecialToken", {{"id", "<|notimestamps|>"}, {"type_id", 0}}}},
              {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
              {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}}},
            {"pair", json::array()},
            {"special_tokens", json::object()}};
    }
};

// The unknown token is given as an object and the other two as plain strings, so both forms are
// read.
const json whisperConfig = {{"bos_token", "<|endoftext|>"},
                            {"eos_token", "<|endoftext|>"},
                            {"unk_token", {{"__type", "AddedToken"}, {"content", "<|endoftext|>"}}},
                            {"clean_up_tokenization_spaces", true}};

BpeTokenizer load(const json& file, const json& config = json(), bool strict = true) {
    TokenizerLoadOptions options;
    options.strict = strict;
    // A null json would be dumped as the text "null", hence the separate case for a missing
    // config.
    return BpeTokenizer::fromJson(file.dump(), config.is_null() ? "" : config.dump(), std::nullopt,
                                  options);
}

}  // namespace

TEST(WhisperShapedTokenizer, EncodesThroughTheGpt2PatternAndStringMerges) {
    const WhisperShape w;
    const BpeTokenizer t = load(w.file, whisperConfig);
    // A single byte has its own value as id in this vocabulary: 'w' is 119, and a space is 32
    // although its token is written "Ġ".
    const auto id = [](char c) { return static_cast<TokenId>(static_cast<unsigned char>(c)); };

    struct Case {
        const char* text;
        std::vector<TokenId> ids;
    };
    // "hello" grows from he and ll to hell and then hello. The space before "world" is part of
    // that word's piece and starts the chain Ġw, Ġwor, Ġworld; without it no merge joins w to or,
    // so three tokens remain. Of the three spaces in "a   b" the first two form a piece of their
    // own and the third joins the b.
    const std::vector<Case> cases{
        {"hello world", {w.hello, w.gworld}},
        {"world", {id('w'), w.orr, w.ld}},
        // equal ranks merge from the left
        {"lll", {w.ll, id('l')}},
        // "\s+(?!\S)" leaves the last space to the word after it
        {"a   b", {id('a'), w.gg, w.gb}},
        // the contraction is its own piece, so "t'" never merges
        {"it's", {id('i'), id('t'), w.apos_s}},
        // GPT-2's contractions are lower case only
        {"IT'S", {id('I'), id('T'), id('\''), id('S')}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(t.encode(c.text), c.ids);
        // Decoding must give back the exact text, whichever way the merges cut it.
        EXPECT_EQ(t.decode(t.encode(c.text)), c.text);
    }
}

TEST(WhisperShapedTokenizer, SpecialAndTimestampTokensAndTheTemplate) {
    const WhisperShape w;
    const BpeTokenizer t = load(w.file, whisperConfig);

    const std::string text =
        "<|startoftranscript|><|en|><|transcribe|><|0.00|> hello<|0.02|><|endoftext|>";
    const std::vector<TokenId> ids = t.encode(text);
    // The markers are recognised in the text itself, and by default the template adds none of its
    // own. After the timestamp the piece is " hello"; no merge joins "Ġ" with hello, so the space
    // stays a token by itself.
    EXPECT_EQ(ids, (std::vector<TokenId>{w.sot, w.en, w.transcribe, w.t0, static_cast<TokenId>(' '),
                                         w.hello, w.t1, w.eot}));
    EXPECT_EQ(t.decode(ids), text);
    // specials go, timestamps (added but not special) stay
    EXPECT_EQ(t.decode(ids, /*skipSpecialTokens=*/true), "<|0.00|> hello<|0.02|>");

    EXPECT_EQ(t.encode("hello", /*addSpecialTokens=*/true),
              (std::vector<TokenId>{w.sot, w.notimestamps, w.hello, w.eot}));
    // The same word without the template's three tokens, to show that they come from the flag
    // alone.
    EXPECT_EQ(t.encode("hello", false), (std::vector<TokenId>{w.hello}));

    EXPECT_EQ(t.tokenId("<|notimestamps|>"), w.notimestamps);
    // token() returns the stored spelling with "Ġ", where decode would give a real space.
    EXPECT_EQ(t.token(w.gworld), G + "world");
    // Ids start at 0 and t1 is the highest, so the size is one more than t1.
    EXPECT_EQ(t.vocabularySize(), static_cast<std::size_t>(w.t1) + 1);
    EXPECT_TRUE(t.isSpecial(w.sot));
    EXPECT_FALSE(t.isSpecial(w.t0));
    EXPECT_FALSE(t.isSpecial(w.hello));
    EXPECT_EQ(t.bosToken(), "<|endoftext|>");
    EXPECT_EQ(t.eosToken(), "<|endoftext|>");
    EXPECT_EQ(t.unknownToken(), "<|endoftext|>");
    // The config names no padding token, and that is reported as absent, not replaced by another
    // token.
    EXPECT_EQ(t.padToken(), std::nullopt);
    EXPECT_FALSE(t.chatTemplate().has_value());
    // Having no template at all has its own exception type, so a caller can tell it from other
    // faults.
    EXPECT_THROW(t.renderChat(std::vector<ChatMessage>{{"user", "x"}}), MissingChatTemplate);
}

TEST(WhisperShapedTokenizer, AddedTokensMatchLongestFirstAndStripWhenAsked) {
    WhisperShape w;
    // "<|en" is a prefix of "<|en|>". In the text below the longer token must win the first time,
    // and the shorter one matches only where "|>" does not follow.
    w.file["added_tokens"].push_back(addedToken(w.t1 + 1, "<|en", false));
    json strip = addedToken(w.t1 + 2, "[MARK]", false);
    // The two flags let the token swallow the white space on its sides, here " \t " before and "\n
    // " after, so both words come out as the bare hello.
    strip["lstrip"] = true;
    strip["rstrip"] = true;
    w.file["added_tokens"].push_back(strip);
    const BpeTokenizer t = load(w.file);
    EXPECT_EQ(t.encode("<|en|><|en"), (std::vector<TokenId>{w.en, w.t1 + 1}));
    EXPECT_EQ(t.encode("hello \t [MARK]\n hello"),
              (std::vector<TokenId>{w.hello, w.t1 + 2, w.hello}));
}

TEST(WhisperShapedTokenizer, PairMergesAndRegexSplitLoadToo) {
    // the newer file form: merges as pairs, a Split step before ByteLevel without its own regex
    WhisperShape w;
    json pairs = json::array();
    for (const auto& m : w.v.merges) {
        const std::string s = m.get<std::string>();
        // Cutting at the first space is enough: a space inside a token is written "Ġ", so the only
        // real space in a merge is the separator.
        pairs.push_back({s.substr(0, s.find(' ')), s.substr(s.find(' ') + 1)});
    }
    w.file["model"]["merges"] = pairs;
    // The pattern makes three pieces, "hello", the three spaces and "world". ByteLevel then puts a
    // space before each piece that does not start with one, so "world" becomes the single token
    // Ġworld, while the spaces give one pair and one left over.
    w.file["pre_tokenizer"] = {
        {"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"Regex", "\\s+|\\S+"}}},
           {"behavior", "Isolated"},
           {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", false}}}}};
    const BpeTokenizer t = load(w.file);
    // "hello" gets its prefix space; the run of spaces becomes one piece
    EXPECT_EQ(t.encode("hello   world"),
              (std::vector<TokenId>{static_cast<TokenId>(' '), w.hello, w.gg,
                                    static_cast<TokenId>(' '), w.gworld}));
}

TEST(WhisperShapedTokenizer, NormalizersRunInTheirSequence) {
    struct Case {
        const char* form;
        const char* text;
        const char* normalized;
    };
    // The plain forms only join or split the accent. The K forms also replace the ligature U+FB01
    // by the letters f and i, so one input shows both effects.
    const std::vector<Case> cases{
        {"NFC", "e\u0301", "\u00e9"},
        {"NFD", "\u00e9", "e\u0301"},
        {"NFKC", "\ufb01e\u0301", "fi\u00e9"},
        {"NFKD", "\ufb01\u00e9", "fie\u0301"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        WhisperShape w;
        w.file["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", c.form}}}}};
        const BpeTokenizer t = load(w.file);
        // Byte-level tokens lose nothing, so decoding returns the text as it was after normalising
        // and shows directly what the normalizer did.
        EXPECT_EQ(t.decode(t.encode(c.text)), c.normalized);
    }
}

TEST(TokenizerFiles, FaultsAreNamedWithTheFile) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string message;
    };
    // Each case breaks a good file in one place, so the message can only be about that change. The
    // ids are those of single bytes: 7 already belongs to the byte 7, and 104 is "h". The far id
    // 2000000000 still fits in 32 signed bits, so it is refused for its distance, not for
    // overflowing.
    const std::vector<Case> cases{
        {"model type", [](json& f) { f["model"]["type"] = "WordPiece"; },
         "the model type \"WordPiece\" is not supported"},
        {"normalizer type",
         [](json& f) {
             f["normalizer"] = {{"type", "Lowercase"}};
         },
         "the normalizer type \"Lowercase\" is not supported"},
        {"pre-tokenizer type",
         [](json& f) {
             // The file's own step stays behind the unknown one; without it the missing ByteLevel
             // step would be a second fault.
             f["pre_tokenizer"] = {
                 {"type", "Sequence"},
                 {"pretokenizers", {{{"type", "Whitespace"}}, f["pre_tokenizer"]}}};
         },
         "the pre-tokenizer type \"Whitespace\" is not supported"},
        {"decoder type",
         [](json& f) {
             f["decoder"] = {{"type", "WordPiece"}};
         },
         "the decoder type \"WordPiece\" is not supported"},
        {"post-processor type",
         [](json& f) {
             f["post_processor"] = {{"type", "BertProcessing"}};
         },
         "the post-processor type \"BertProcessing\" is not supported"},
        {"no byte level", [](json& f) { f["pre_tokenizer"] = nullptr; },
         "the pre-tokenizer has no ByteLevel step"},
        {"merge outside the vocabulary", [](json& f) { f["model"]["merges"].push_back("q zz"); },
         "the merge \"q zz\" uses or makes a token that is not in the vocabulary"},
        {"merge of three", [](json& f) { f["model"]["merges"].push_back("h e l"); },
         "the merge \"h e l\" is not two tokens"},
        {"two tokens, one id", [](json& f) { f["model"]["vocab"]["zz"] = 7; },
         "the vocabulary has two tokens with the id 7"},
        {"bad pattern",
         [](json& f) {
             f["pre_tokenizer"] = {{"type", "Sequence"},
                                   {"pretokenizers",
                                    {{{"type", "Split"},
                                      {"pattern", {{"Regex", "(unclosed"}}},
                                      {"behavior", "Isolated"}},
                                     f["pre_tokenizer"]}}};
         },
         "the pre-tokenizer's pattern does not compile"},
        {"added token on another's id",
         [](json& f) { f["added_tokens"].push_back(addedToken(104, "<x>", true)); },
         "the added token \"<x>\" has the id 104 of \"h\""},
        {"no model", [](json& f) { f.erase("model"); }, "the file has no \"model\""},
        {"id far out",
         [](json& f) { f["added_tokens"].push_back(addedToken(2000000000, "<far>", true)); },
         "the id 2000000000 of \"<far>\" lies far beyond"},
        {"byte fallback", [](json& f) { f["model"]["byte_fallback"] = true; },
         "byte_fallback is not supported"},
        {"no vocabulary",
         [](json& f) {
             // The merges go too, since they would otherwise name tokens that are no longer there
             // and could be reported first.
             f["model"]["vocab"] = json::object();
             f["model"]["merges"] = json::array();
         },
         "the vocabulary is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case, because the changes would otherwise add up.
        json file = WhisperShape().file;
        c.change(file);
        try {
            load(file);
            // Reached only when load did not throw. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerError& e) {
            // The message has to name the file as well as the cause. An exception of another type
            // is not caught here and fails the test.
            EXPECT_NE(std::string(e.what()).find("tokenizer.json: "), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    try {
        // This goes around load, which takes parsed JSON and so could not pass on a text that
        // breaks off.
        BpeTokenizer::fromJson("{\"model\": ", "", std::nullopt);
        ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("is not valid JSON"), std::string::npos) << e.what();
    }
}

TEST(TokenizerFiles, OutsideStrictModeUnknownStepsAreLeftOut) {
    json file = WhisperShape().file;
    // Nothing replaces the unknown steps: the capital H below survives because no lower-casing
    // takes place, and the text still decodes correctly without the decoder step.
    file["normalizer"] = {{"type", "Lowercase"}};
    file["decoder"] = {{"type", "Fuse"}};
    // The same file must fail in strict mode, which shows that it is the flag that lets it load
    // below.
    EXPECT_THROW(load(file), TokenizerError);
    const BpeTokenizer t = load(file, json(), /*strict=*/false);
    EXPECT_EQ(t.decode(t.encode("Hello world")), "Hello world");
}

TEST(TokenizerFiles, AFolderIsReadWithItsConfigAndTemplateFile) {
    lark::testing::ScratchFolder folder;
    // The folder is still empty, and a missing tokenizer.json is an error of the tokenizer's own
    // type.
    EXPECT_THROW(BpeTokenizer::fromFolder(folder.path()), TokenizerError);

    lark::test::put(folder / "tokenizer.json", WhisperShape().file.dump());
    const json config = {{"eos_token", "<|endoftext|>"},
                         {"chat_template", "{{ messages }} without the markers"}};
    lark::test::put(folder / "tokenizer_config.json", config.dump());
    {
        // The odd template does not stop the load; it is refused only when a chat is rendered, so
        // the tokenizer remains usable for plain text.
        const BpeTokenizer t = BpeTokenizer::fromFolder(folder.path());
        EXPECT_EQ(t.eosToken(), "<|endoftext|>");
        // a template of another shape is not guessed at
        EXPECT_THROW(t.renderChat(std::vector<ChatMessage>{{"user", "x"}}), TokenizerError);
    }
    // chat_template.jinja beside the config is the template
    lark::test::put(folder / "chat_template.jinja",
                    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n"
                    "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}");
    // The folder is read again, as the first tokenizer was loaded before the template file
    // existed. The config still holds its unusable template, so the rendering below also shows
    // that the file takes precedence.
    const BpeTokenizer t = BpeTokenizer::fromFolder(folder.path());
    // The opened assistant turn at the end shows that renderChat asks for the generation prompt.
    EXPECT_EQ(
        t.renderChat(std::vector<ChatMessage>{{"system", "S"}, {"user", "U"}}),
        "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
    // The template would print any role as it stands, so the refusal of "tool" comes from the
    // renderer's own check.
    EXPECT_THROW(t.renderChat(std::vector<ChatMessage>{{"tool", "x"}}), TokenizerError);

    // a load can be abandoned between its steps
    TokenizerLoadOptions stopping;
    // The callback stops the load by throwing, and its exception comes out of fromFolder to the
    // caller.
    stopping.checkpoint = [] { throw std::runtime_error("stopped"); };
    EXPECT_THROW(BpeTokenizer::fromFolder(folder.path(), stopping), std::runtime_error);
}

TEST(TokenizerFiles, LongRunsDoNotExhaustTheMatcher) {
    const BpeTokenizer t = load(WhisperShape().file);
    // A backtracking matcher that goes one level deeper per character could run out of stack on
    // such a run. The pattern takes 199999 of the spaces as one piece and leaves the last one to
    // the b.
    const std::string spaces(200000, ' ');
    const std::string text = "a" + spaces + "b";
    const auto ids = t.encode(text);
    // Only the round trip is checked, as the exact split of the long run does not matter here.
    EXPECT_EQ(t.decode(ids), text);
}
