/*
 * Loads a Qwen model with its tokenizer and answers single conversations with it. Loading and
 * generation run on an executor, while the engine computes on a thread pool shared by all
 * containers of one runtime. A reply turns the request into engine options and prompt tokens,
 * generates, and feeds each token to a detokenizer that yields the text. Both engine calls pass
 * through one wrapper that links task cancellation to the engine's stop flag and translates engine
 * exceptions.
 */
#include "platform/linux/QwenLanguageModelRuntime.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/qwen/Generator.hpp"
#include "engines/qwen/QwenModel.hpp"
#include "engines/tokenizer/ChatMl.hpp"
#include "platform/linux/StreamingDetokenizer.hpp"
#include "runtime/Task.hpp"

namespace lark::linux_ {

using engines::qwen::GenerationOptions;
using engines::qwen::QwenModel;
using platform::ConversationRequest;
using platform::LanguageModelTokenizer;
using platform::Reply;
using runtime::Task;

namespace {

// Runs an engine call with a stop flag that the task's cancellation sets: a stopped call ends
// with Cancelled, an engine error with LanguageModelFailure.
template <class F>
auto stoppable(const runtime::CancelToken& token, const char* doing, F work) {
    // Declared before the registration, so it is destroyed after it: the callback holds a
    // reference to this flag.
    engines::StopFlag stop;
    const auto registration = token.onCancel([&stop] { stop.set(); });
    try {
        return work(stop);
    } catch (const engines::Stopped&) {
        throw runtime::Cancelled{};
    } catch (const engines::EngineError& e) {
        // The prefix tells the user which step failed; the engine's own message follows it.
        throw LanguageModelFailure(std::string(doing) + e.what());
    }
}

constexpr const char* loading = "The language model could not be loaded: ";
constexpr const char* answering = "The language model could not answer: ";

// The prompt of a conversation: the folder's chat template, else ChatML when the vocabulary
// has its markers.
std::vector<platform::TokenId> promptTokens(const LanguageModelTokenizer& tokenizer,
                                            const ConversationRequest& request) {
    std::vector<engines::ChatMessage> messages;
    // Empty instructions leave out the system turn altogether instead of sending a blank one.
    if (!request.instructions.empty()) messages.push_back({"system", request.instructions});
    messages.push_back({"user", request.message});
    std::vector<nlohmann::json> rendered;
    for (const auto& m : messages) rendered.push_back({{"role", m.role}, {"content", m.content}});
    try {
        return tokenizer.applyChatTemplate(rendered, std::nullopt, std::nullopt);
    } catch (const LanguageModelTokenizer::MissingChatTemplate&) {
        // ChatML needs both markers as tokens of the vocabulary. If either is missing, the
        // original exception goes on to the caller.
        if (!tokenizer.tokenId("<|im_start|>") || !tokenizer.tokenId("<|im_end|>")) throw;
    }
    // The rendered text brings its own markers, so the tokenizer is told to add none.
    return tokenizer.encode(engines::renderChatMl(messages), /*addSpecialTokens=*/false);
}

GenerationOptions optionsFor(const platform::GenerationParameters& p) {
    // Options the engine can't honour are refused rather than silently ignored.
    if (p.kvBits) {
        throw LanguageModelFailure(std::string(answering) +
                                   "a quantised key-value cache is not supported");
    }
    // The limit must exceed keepDefault. The comparison is signed, so a negative limit is refused
    // here, before the conversion to size_t below could make it huge.
    if (p.maxKVSize && *p.maxKVSize <= static_cast<int>(engines::qwen::KVCache::keepDefault)) {
        throw LanguageModelFailure(std::string(answering) + "a key-value cache of " +
                                   std::to_string(*p.maxKVSize) + " tokens is too small");
    }
    GenerationOptions o;
    // A negative count becomes 0, and a prefill step of 0 or less becomes 512.
    o.maxTokens = std::max(p.maxTokens, 0);
    if (p.maxKVSize) o.maxKVSize = static_cast<std::size_t>(*p.maxKVSize);
    o.prefillStepSize = p.prefillStepSize > 0 ? static_cast<std::size_t>(p.prefillStepSize) : 512;
    o.cacheType = engines::DType::BF16;
    o.sampling = {.temperature = p.temperature,
                  .topP = p.topP,
                  .topK = p.topK,
                  .minP = p.minP,
                  .repetitionPenalty = p.repetitionPenalty,
                  .repetitionContextSize = p.repetitionContextSize,
                  .presencePenalty = p.presencePenalty,
                  .presenceContextSize = p.presenceContextSize,
                  .frequencyPenalty = p.frequencyPenalty,
                  .frequencyContextSize = p.frequencyContextSize,
                  .seed = p.seed};
    return o;
}

// Keeps everything a reply needs together. A running reply holds a reference to the container, so
// the caller may drop its own meanwhile; the executor is only referenced and must outlive both.
class QwenContainer final : public platform::ModelContainer,
                            public std::enable_shared_from_this<QwenContainer> {
public:
    QwenContainer(runtime::Executor& pool, std::shared_ptr<engines::ComputePool> compute,
                  std::unique_ptr<QwenModel> model,
                  std::shared_ptr<LanguageModelTokenizer> tokenizer)
        : pool_(pool),
          compute_(std::move(compute)),
          model_(std::move(model)),
          tokenizer_(std::move(tokenizer)),
          stopTokens_(model_->config().eosTokenIds) {
        // The end tokens of the tokenizer beside those of the config.
        auto add = [&](const std::optional<std::string>& name) {
            // Absent names, names without a token and ids already listed are skipped. With config
            // ids {1, 2}, an end token of id 2 changes nothing, while one of id 3 gives {1, 2, 3}.
            if (!name) return;
            const auto id = tokenizer_->tokenId(*name);
            if (id && std::find(stopTokens_.begin(), stopTokens_.end(), *id) == stopTokens_.end()) {
                stopTokens_.push_back(*id);
            }
        };
        add(tokenizer_->eosToken());
        add(std::string("<|endoftext|>"));
    }

    Task<Reply> respond(ConversationRequest request) override {
        const auto self = shared_from_this();  // the reply keeps its container
        // Checked before anything is queued, so unsupported parameters fail without occupying the
        // executor. The options and the request live in the coroutine's frame, where the lambdas
        // below reach them by reference.
        auto options = optionsFor(request.parameters);
        options.stopTokens = stopTokens_;
        co_return co_await pool_.run([&](const runtime::CancelToken& token) {
            return stoppable(token, answering, [&](const engines::StopFlag& stop) {
                const auto prompt = promptTokens(*tokenizer_, request);
                StreamingDetokenizer text(*tokenizer_);
                // Tokens go to the detokenizer as they are generated; finish() then gives the
                // whole text, and the flag says whether the token limit ended it.
                const auto generated = engines::qwen::generate(
                    *model_, prompt, options, stop, [&](int token) { text.add(token); });
                return Reply{text.finish(), generated.stoppedAtTokenLimit};
            });
        });
    }

private:
    runtime::Executor& pool_;
    std::shared_ptr<engines::ComputePool> compute_;  // outlives the model that uses it
    std::unique_ptr<QwenModel> model_;
    std::shared_ptr<LanguageModelTokenizer> tokenizer_;
    std::vector<int> stopTokens_;
};

}  // namespace

// A thread count of 0 means as many as the hardware offers.
QwenLanguageModelRuntime::QwenLanguageModelRuntime(runtime::Executor& pool,
                                                   unsigned computeThreads)
    : pool_(pool),
      compute_(std::make_shared<engines::ComputePool>(
          computeThreads > 0 ? computeThreads : engines::ComputePool::hardwareThreads())) {}

QwenLanguageModelRuntime::~QwenLanguageModelRuntime() = default;

Task<std::shared_ptr<platform::ModelContainer>> QwenLanguageModelRuntime::loadContainer(
    std::filesystem::path folder, platform::TokenizerLoader& loader) {
    // The tokenizer comes first, so a folder whose tokenizer fails to load never costs a model
    // load.
    auto tokenizer = co_await loader.load(folder);
    // A share of its own, moved into the container below: the compute pool then lasts as long as
    // the model, even if this runtime is destroyed after loading.
    auto compute = compute_;
    auto model = co_await pool_.run([&](const runtime::CancelToken& token) {
        return stoppable(token, loading, [&](const engines::StopFlag& stop) {
            return std::make_unique<QwenModel>(folder, *compute, stop);
        });
    });
    // A cancellation that arrives too late to stop the load still counts: the finished model is
    // dropped and no container is made.
    co_await runtime::throwIfCancelled();
    co_return std::make_shared<QwenContainer>(pool_, std::move(compute), std::move(model),
                                              std::move(tokenizer));
}

}  // namespace lark::linux_
