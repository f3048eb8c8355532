#pragma once
// A byte-level BPE tokenizer read from a model folder's `tokenizer.json` (and, when present,
// `tokenizer_config.json` and `chat_template.jinja`), as the Qwen3 and Whisper models ship it.
//
// Encoding runs the pipeline the file describes, the way the reference tokenizer runs it:
//   1. added tokens (special or not) are cut out of the raw text first, longest match first;
//   2. every other section is normalised (NFC etc.), split by the pre-tokenizer's regular
//      expressions (`Split`, `ByteLevel` with or without its own GPT-2 pattern), and
//   3. each piece's UTF-8 bytes are merged by the BPE ranks into vocabulary ids.
// Text that is not valid UTF-8 is first repaired the way a WHATWG decoder does it: every maximal
// invalid subsequence becomes U+FFFD.
//
// Decoding maps ids back to bytes (the `ByteLevel` decoder); added tokens decode to their text.
// `decode` returns valid UTF-8 (broken sequences become U+FFFD, as the reference does);
// `decodeBytes` returns the raw bytes, for callers that stream text out token by token and keep an
// incomplete UTF-8 sequence buffered themselves.
//
// Every format fact is checked at load, and a fault throws `TokenizerError` naming the file and
// the fault. In strict mode a normalizer, pre-tokenizer, post-processor or decoder type the
// tokenizer does not know is an error naming it; otherwise such a step is left out. A model other
// than BPE is always an error.
//
// A tokenizer does not change once built (beyond a cache of the pieces it has encoded, which is
// locked): one instance may be used from any number of threads at once.
//
//   auto tok = lark::engines::BpeTokenizer::fromFolder(folder);
//   std::vector<TokenId> ids = tok.encode("Hello, world!");      // 9707, 11, 1879, 0 for Qwen3
//   std::string text = tok.decode(ids, /*skipSpecialTokens=*/true);
//   TokenId end = *tok.tokenId("<|im_end|>");
//   std::string prompt = tok.renderChat({{"system", instruction}, {"user", text}});

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engines/tokenizer/ChatMl.hpp"

namespace lark::engines {

using TokenId = std::int32_t;

// A fault in a model folder's tokenizer files, or a request the tokenizer cannot carry out.
struct TokenizerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The folder has no chat template (neither `chat_template` in tokenizer_config.json nor a
// chat_template.jinja file).
struct MissingChatTemplate : TokenizerError {
    using TokenizerError::TokenizerError;
};

struct TokenizerLoadOptions {
    bool strict = true;
    // Called between the steps of a load (and every few thousand vocabulary entries); it may
    // throw to abandon the load, and its exception reaches the caller unchanged.
    std::function<void()> checkpoint;
};

struct AddedToken {
    TokenId id = 0;
    std::string content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
};

class BpeTokenizer {
public:
    // Reads `folder/tokenizer.json` (required), `folder/tokenizer_config.json` and
    // `folder/chat_template.jinja` (both optional).
    static BpeTokenizer fromFolder(const std::filesystem::path& folder,
                                   const TokenizerLoadOptions& options = {});
    // The same from the files' contents; `configJson` may be empty. `source` names the files in
    // error messages.
    static BpeTokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson,
                                 std::optional<std::string> chatTemplateFile,
                                 const TokenizerLoadOptions& options = {},
                                 std::string source = "tokenizer.json");

    BpeTokenizer(BpeTokenizer&&) noexcept;
    BpeTokenizer& operator=(BpeTokenizer&&) noexcept;
    ~BpeTokenizer();

    // `addSpecialTokens` applies the file's post-processor (e.g. a TemplateProcessing's
    // start and end tokens); Qwen3's adds nothing.
    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = false) const;

    // Valid UTF-8; ids outside the vocabulary throw TokenizerError.
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens = false) const;
    // The raw bytes, possibly ending inside (or holding broken) UTF-8 sequences.
    std::string decodeBytes(std::span<const TokenId> ids, bool skipSpecialTokens = false) const;

    // Vocabulary and added tokens, in their stored form (byte-level characters, e.g. "Ġthe").
    std::optional<TokenId> tokenId(std::string_view token) const;
    std::optional<std::string> token(TokenId id) const;
    // One past the highest id (Qwen3: 151669, Whisper large-v3: 51866).
    std::size_t vocabularySize() const;
    bool isSpecial(TokenId id) const;  // skipped by decode(…, skipSpecialTokens = true)
    const std::vector<AddedToken>& addedTokens() const;

    // From tokenizer_config.json (empty when it names none or the folder has no config).
    const std::optional<std::string>& bosToken() const;
    const std::optional<std::string>& eosToken() const;
    const std::optional<std::string>& unknownToken() const;
    const std::optional<std::string>& padToken() const;

    // The chat template, when the folder has one.
    const std::optional<std::string>& chatTemplate() const;
    // Renders messages with the folder's chat template. Only ChatML-shaped templates are
    // rendered (through renderChatMl); without a template this throws MissingChatTemplate, and a
    // template of another shape throws TokenizerError. `enableThinking = false` adds the empty
    // thinking block after the generation prompt when the template knows that switch.
    std::string renderChat(const std::vector<ChatMessage>& messages,
                           bool addGenerationPrompt = true,
                           std::optional<bool> enableThinking = std::nullopt) const;

    struct Model;  // the loaded tables

private:
    explicit BpeTokenizer(std::unique_ptr<Model> model);
    std::unique_ptr<Model> model_;
};

}  // namespace lark::engines
