#pragma once
// The tokenizer library: it reads a model folder's tokenizer files (tokenizer.json,
// tokenizer_config.json and the chat template) from a local folder and offers the usual
// tokenizer operations. Nothing is ever fetched: the folder is the only source.
//
// Every operation may throw the library's own errors; reading a folder honours the awaiting
// task's cancellation promptly (it ends with runtime::Cancelled).

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/Task.hpp"

namespace lark::platform {

using TokenId = int;

// The library's tokenizer for one model folder. Its operations are pure reads: callers may use
// one tokenizer from any thread.
class Tokenizer {
public:
    // The model folder has no chat template to render messages with.
    struct MissingChatTemplate : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    virtual ~Tokenizer() = default;

    virtual std::vector<TokenId> encode(const std::string& text, bool addSpecialTokens) const = 0;
    virtual std::string decode(const std::vector<TokenId>& tokens,
                               bool skipSpecialTokens) const = 0;
    virtual std::optional<TokenId> tokenId(const std::string& token) const = 0;
    virtual std::optional<std::string> token(TokenId id) const = 0;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;

    // Renders the folder's chat template over the messages (objects with "role" and "content"),
    // the tool descriptions and the additional template context, and encodes the result.
    virtual std::vector<TokenId> applyChatTemplate(
        const std::vector<nlohmann::json>& messages,
        const std::optional<std::vector<nlohmann::json>>& tools,
        const std::optional<nlohmann::json>& additionalContext) const = 0;
};

class TokenizerLibrary {
public:
    virtual ~TokenizerLibrary() = default;

    // Builds the tokenizer from the tokenizer files in `folder`. In strict mode a tokenizer type
    // the library does not know is an error instead of a guess.
    virtual runtime::Task<std::shared_ptr<Tokenizer>> fromFolder(std::filesystem::path folder,
                                                                 bool strict) = 0;
};

}  // namespace lark::platform
