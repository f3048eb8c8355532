#pragma once
// The language-model runtime: it loads a model container from a local folder of weights, reading
// the tokenizer through a loader that the caller supplies, and answers one fresh conversation at
// a time on that container: a system instruction, generation parameters and one user message in,
// the whole reply out. No conversation is carried from one request to the next.
//
// Cancellation: loading and answering honour the awaiting task's cancellation promptly and end
// with runtime::Cancelled. A container stays usable for as long as anyone holds it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Tokenizer.hpp"
#include "runtime/Task.hpp"

namespace lark::platform {

// The tokenizer as the runtime sees it.
class LanguageModelTokenizer {
public:
    // The runtime's own error for a model folder without a chat template.
    struct MissingChatTemplate : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    virtual ~LanguageModelTokenizer() = default;

    virtual std::vector<TokenId> encode(const std::string& text, bool addSpecialTokens) const = 0;
    virtual std::string decode(const std::vector<TokenId>& tokens,
                               bool skipSpecialTokens) const = 0;
    virtual std::optional<TokenId> tokenId(const std::string& token) const = 0;
    virtual std::optional<std::string> token(TokenId id) const = 0;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;

    virtual std::vector<TokenId> applyChatTemplate(
        const std::vector<nlohmann::json>& messages,
        const std::optional<std::vector<nlohmann::json>>& tools,
        const std::optional<nlohmann::json>& additionalContext) const = 0;
};

// Supplies the runtime with the tokenizer of a model folder.
class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual runtime::Task<std::shared_ptr<LanguageModelTokenizer>> load(
        std::filesystem::path folder) = 0;
};

// How one reply is generated. Optional fields that are empty switch their feature off.
struct GenerationParameters {
    int maxTokens = 0;                     // the most tokens the reply may have
    std::optional<int> maxKVSize;          // key-value cache limit, in tokens
    std::optional<int> kvBits;             // key-value cache quantisation; empty = none
    int kvGroupSize = 0;                   // only with kvBits
    int quantizedKVStart = 0;              // only with kvBits
    double temperature = 0.0;
    double topP = 0.0;
    int topK = 0;                          // 0 = off
    double minP = 0.0;                     // 0 = off
    std::optional<std::uint64_t> seed;     // empty = not fixed
    std::optional<double> repetitionPenalty;
    int repetitionContextSize = 0;
    std::optional<double> presencePenalty;
    int presenceContextSize = 0;
    std::optional<double> frequencyPenalty;
    int frequencyContextSize = 0;
    int prefillStepSize = 0;               // prompt tokens processed per step

    bool operator==(const GenerationParameters&) const = default;
};

// One conversation: the system instruction, the parameters and the user's only message (text
// alone: no images, videos or audio, no tools, no earlier messages).
struct ConversationRequest {
    std::string instructions;
    GenerationParameters parameters;
    std::string message;

    bool operator==(const ConversationRequest&) const = default;
};

struct Reply {
    std::string text;
    // Generation ended because the reply reached parameters.maxTokens, not because the model
    // finished it: the text is cut off.
    bool stoppedAtTokenLimit = false;

    bool operator==(const Reply&) const = default;
};

// A loaded model. Several conversations may run on one container at the same time.
class ModelContainer {
public:
    virtual ~ModelContainer() = default;
    // Opens a new conversation for this request alone and returns the complete reply.
    virtual runtime::Task<Reply> respond(ConversationRequest request) = 0;
};

class LanguageModelRuntime {
public:
    virtual ~LanguageModelRuntime() = default;
    // Loads the model in the local `folder`; `loader` reads its tokenizer. The loader is used
    // only while the load runs.
    virtual runtime::Task<std::shared_ptr<ModelContainer>> loadContainer(
        std::filesystem::path folder, TokenizerLoader& loader) = 0;
};

}  // namespace lark::platform
