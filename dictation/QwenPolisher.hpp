#pragma once
// The local language model's three text jobs: polishing a finished dictation, meeting notes as
// JSON, and rewriting a selection by an instruction. The polisher is a serial worker: it loads the
// model on demand (one loading job on the worker pool that concurrent requests join), keeps it
// until it is told to unload, and opens a fresh conversation for every request. It never
// downloads anything; callers check beforehand that the model files are there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/LanguageModelRuntime.hpp"
#include "platform/Tokenizer.hpp"
#include "runtime/Runtime.hpp"
#include "runtime/SingleFlightLoad.hpp"

namespace lark {

// What a request asks the model to do.
struct PolisherTask {
    enum class Kind { polish, summary, rewrite };

    Kind kind = Kind::polish;
    std::string instruction;  // rewrite only: the action's or the user's instruction, verbatim

    static PolisherTask polish() { return {Kind::polish, {}}; }
    static PolisherTask summary() { return {Kind::summary, {}}; }
    static PolisherTask rewrite(std::string instruction) {
        return {Kind::rewrite, std::move(instruction)};
    }

    bool operator==(const PolisherTask&) const = default;
};

// The system instruction of a task (English, whatever the interface language).
std::string systemInstruction(const PolisherTask& task);

// The tokenizer library's tokenizer, presented to the runtime: every operation is forwarded to
// `upstream` unchanged; only the library's missing-chat-template error becomes the runtime's.
struct TokenizerBridge final : platform::LanguageModelTokenizer {
    explicit TokenizerBridge(std::shared_ptr<platform::Tokenizer> tokenizer)
        : upstream(std::move(tokenizer)) {}

    std::vector<platform::TokenId> encode(const std::string& text,
                                          bool addSpecialTokens) const override;
    std::string decode(const std::vector<platform::TokenId>& tokens,
                       bool skipSpecialTokens) const override;
    std::optional<platform::TokenId> tokenId(const std::string& token) const override;
    std::optional<std::string> token(platform::TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    std::vector<platform::TokenId> applyChatTemplate(
        const std::vector<nlohmann::json>& messages,
        const std::optional<std::vector<nlohmann::json>>& tools,
        const std::optional<nlohmann::json>& additionalContext) const override;

    std::shared_ptr<platform::Tokenizer> upstream;
};

class QwenPolisher {
public:
    // The reply ended at the token limit: it is cut off and must not replace the text.
    struct ReplyCutOff : std::runtime_error {
        ReplyCutOff() : std::runtime_error("The language model's reply was cut off.") {}
    };

    // The runtime's tokenizer loader: reads the folder's tokenizer with the tokenizer library,
    // in strict mode, and wraps it as a TokenizerBridge.
    struct TransformersLoader final : platform::TokenizerLoader {
        explicit TransformersLoader(platform::TokenizerLibrary& library) : library(library) {}
        runtime::Task<std::shared_ptr<platform::LanguageModelTokenizer>> load(
            std::filesystem::path folder) override;

        platform::TokenizerLibrary& library;
    };

    // Graphemes of the trimmed input that are sent to the model at the most.
    static constexpr std::size_t maxSentCharacters = 6000;

    // `modelFolder` is the language model's folder under the models folder.
    QwenPolisher(runtime::Executor& pool, platform::LanguageModelRuntime& runtime,
                 platform::TokenizerLibrary& tokenizers, std::filesystem::path modelFolder);
    // Lives as long as the application model; destroy it only once no request or load runs.
    ~QwenPolisher();
    QwenPolisher(const QwenPolisher&) = delete;
    QwenPolisher& operator=(const QwenPolisher&) = delete;

    // The model's text for the task. Empty (after trimming) input gives "" without loading.
    // Fails with the load's or the runtime's error, with Cancelled when an unload came while it
    // waited for the model, and with ReplyCutOff when the reply stopped at the token limit.
    runtime::Task<std::string> run(std::string text, PolisherTask task);

    // The loaded model, loading it first when needed (the dictation's prewarm calls it alone).
    runtime::Task<std::shared_ptr<platform::ModelContainer>> loadedContainer();

    // The loading job itself: loads the container from the model folder.
    runtime::Task<std::shared_ptr<platform::ModelContainer>> loadModel();

    // Drops the model and cancels a load in flight; waits for nothing. Requests still waiting
    // for that load end with Cancelled once it has stopped; a reply being generated is still
    // returned.
    runtime::Task<> unload();

    // The generation parameters for a trimmed input of `characters` graphemes.
    static platform::GenerationParameters parametersFor(std::size_t characters);

private:
    runtime::Executor& pool_;
    runtime::SerialWorker worker_;
    platform::LanguageModelRuntime& runtime_;
    TransformersLoader loader_;
    const std::filesystem::path modelFolder_;

    // The worker's state.
    runtime::SingleFlightLoad<std::shared_ptr<platform::ModelContainer>> model_;
};

}  // namespace lark
