/*
 * Adapts the engine's tokenizer to the platform interface and builds it away from the caller.
 * fromFolder hands a load job to the worker pool, and the adapter it yields then forwards the
 * plain calls unchanged. Chat input takes a longer path: JSON messages are checked, turned into
 * engine messages, rendered to one prompt text and encoded to token ids.
 */
#include "platform/linux/BpeTokenizerLibrary.hpp"

#include "engines/tokenizer/BpeTokenizer.hpp"
#include "runtime/Cancellation.hpp"

namespace lark::linux_ {

namespace {

class BpeTokenizerAdapter final : public platform::Tokenizer {
public:
    explicit BpeTokenizerAdapter(engines::BpeTokenizer tokenizer)
        : tokenizer_(std::move(tokenizer)) {}

    std::vector<platform::TokenId> encode(const std::string& text,
                                          bool addSpecialTokens) const override {
        return tokenizer_.encode(text, addSpecialTokens);
    }
    std::string decode(const std::vector<platform::TokenId>& tokens,
                       bool skipSpecialTokens) const override {
        return tokenizer_.decode(tokens, skipSpecialTokens);
    }
    std::optional<platform::TokenId> tokenId(const std::string& token) const override {
        return tokenizer_.tokenId(token);
    }
    std::optional<std::string> token(platform::TokenId id) const override {
        return tokenizer_.token(id);
    }
    std::optional<std::string> bosToken() const override { return tokenizer_.bosToken(); }
    std::optional<std::string> eosToken() const override { return tokenizer_.eosToken(); }
    std::optional<std::string> unknownToken() const override { return tokenizer_.unknownToken(); }

    // Messages are objects with string "role" and "content"; the additional context may switch
    // off the generation prompt ("add_generation_prompt") or the thinking ("enable_thinking").
    std::vector<platform::TokenId> applyChatTemplate(
        const std::vector<nlohmann::json>& messages,
        const std::optional<std::vector<nlohmann::json>>& tools,
        const std::optional<nlohmann::json>& additionalContext) const override {
        // An absent tool list and an empty one count the same; a non-empty one is refused before a
        // message is looked at.
        if (tools && !tools->empty()) {
            throw engines::TokenizerError("The chat template cannot describe tools.");
        }
        std::vector<engines::ChatMessage> chat;
        chat.reserve(messages.size());
        for (const nlohmann::json& m : messages) {
            // The order of these tests matters: operator[] on a const json object is undefined for
            // a missing key, so contains has to come first. One bad message fails the whole call.
            if (!m.is_object() || !m.contains("role") || !m.contains("content") ||
                !m["role"].is_string() || !m["content"].is_string()) {
                throw engines::TokenizerError(
                    "A chat message needs a text role and a text content.");
            }
            chat.push_back({m["role"].get<std::string>(), m["content"].get<std::string>()});
        }
        bool generationPrompt = true;
        std::optional<bool> thinking;
        if (additionalContext && additionalContext->is_object()) {
            // A key that is missing or not a boolean counts as not given: "enable_thinking":
            // "false", a string, yields nullopt and not false.
            const auto flag = [&](const char* key) -> std::optional<bool> {
                const auto it = additionalContext->find(key);
                if (it == additionalContext->end() || !it->is_boolean()) return std::nullopt;
                return it->get<bool>();
            };
            generationPrompt = flag("add_generation_prompt").value_or(true);
            // Stays empty when not given, so renderChat can tell "not given" from an explicit
            // false.
            thinking = flag("enable_thinking");
        }
        try {
            // The rendered text is taken as the complete prompt; adding special tokens could
            // double a start token that the template already writes.
            return tokenizer_.encode(tokenizer_.renderChat(chat, generationPrompt, thinking),
                                     /*addSpecialTokens=*/false);
        } catch (const engines::MissingChatTemplate& e) {
            // Rethrown as the interface's own type, so that callers need not know the engine's.
            // Other engine errors pass through as they are.
            throw platform::Tokenizer::MissingChatTemplate(e.what());
        }
    }

private:
    engines::BpeTokenizer tokenizer_;
};

}  // namespace

runtime::Task<std::shared_ptr<platform::Tokenizer>> BpeTokenizerLibrary::fromFolder(
    std::filesystem::path folder, bool strict) {
    co_await runtime::throwIfCancelled();
    // The job owns the folder path, because it runs on a pool thread; the parameter is moved from
    // after this.
    auto load = [folder = std::move(folder), strict](const runtime::CancelToken& cancel) {
        engines::TokenizerLoadOptions options;
        options.strict = strict;
        // Throws out of the load when cancelled. Holding cancel by reference is enough, since
        // options lives only as long as this job's call.
        options.checkpoint = [&cancel] { cancel.throwIfCancelled(); };
        return std::make_shared<BpeTokenizerAdapter>(
            engines::BpeTokenizer::fromFolder(folder, options));
    };
    std::shared_ptr<platform::Tokenizer> tokenizer = co_await pool_.run(std::move(load));
    // A cancellation that arrives after the last checkpoint still ends in Cancelled, and the
    // finished tokenizer is dropped.
    co_await runtime::throwIfCancelled();
    co_return tokenizer;
}

}  // namespace lark::linux_
