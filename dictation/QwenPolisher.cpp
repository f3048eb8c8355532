/*
 * Sends text to a language model with a system instruction chosen by the task, and builds the
 * result from the reply. A request enters the worker, trims the text, obtains the model through
 * the shared load and cuts long input; afterwards it strips reasoning from the reply and puts back
 * the unsent tail where the task keeps one. Limits are counted in graphemes, but cuts are byte
 * offsets into the UTF-8 text. The load runs on the pool and gives the runtime a loader whose
 * tokenizers are forwarding bridges.
 */
#include "dictation/QwenPolisher.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/TextBreaks.hpp"
#include "base/TextTrim.hpp"

namespace lark {

using platform::GenerationParameters;
using platform::ModelContainer;
using runtime::Task;

namespace {

constexpr std::string_view polishInstruction =
    "You clean dictated speech into text the person can send. Keep their language. Remove "
    "fillers and self-corrections. Apply spoken formatting instructions. Do not add facts. "
    "Return only the finished text.";
constexpr std::string_view summaryInstruction =
    "Summarize the transcript in its language. Return JSON with keys summary (string), "
    "decisions (array of strings), and tasks (array of strings). Do not add facts that are not "
    "in the transcript.";
// The prefix ends and the suffix begins with a space because the instruction is joined between
// them exactly as given.
constexpr std::string_view rewritePrefix = "You revise selected text. Follow this instruction: ";
constexpr std::string_view rewriteSuffix = " Return only the revised text.";

// --- text helpers (UTF-8) ------------------------------------------------------------------------

// Drops Unicode white space (newlines included) from the start.
std::string_view trimStart(std::string_view s) {
    // ICU's UTF-8 macro indexes with int32_t, so no more than that much of a longer text is
    // examined.
    const auto length = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        // U8_NEXT moves `next` past a whole code point; i follows only once that is known to be
        // white space. Ill-formed bytes give a negative c, which ends the trimming and keeps them.
        int32_t next = i;
        UChar32 c;
        U8_NEXT(s.data(), next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        i = next;
    }
    return s.substr(static_cast<std::size_t>(i));
}

// An ICU break iterator over the text; throws when ICU cannot make one.
class Breaks : public TextBreaks {
public:
    using TextBreaks::Unit;
    Breaks(Unit unit, std::string_view text) : TextBreaks(unit, text) {
        if (!*this) throw std::runtime_error(std::string("text segmentation failed: ") + error());
    }
};

// The number of user-perceived characters (extended grapheme clusters) of the text, and the
// byte offset after the first `limit` of them (the whole text when it has fewer).
struct Graphemes {
    std::size_t count = 0;
    std::size_t offsetAfterLimit = 0;
};

Graphemes countGraphemes(std::string_view text, std::size_t limit) {
    // The offset starts at the full size, so a text with fewer graphemes than the limit needs no
    // special case. Counting goes on past the limit because the caller also needs the total. For
    // "né!" with limit 2 the boundaries are at bytes 1, 3 and 4, giving count 3 and offset 3.
    Graphemes g{0, text.size()};
    if (text.empty()) return g;
    Breaks breaks(Breaks::Unit::character, text);
    breaks->first();
    for (int32_t p = breaks->next(); p != icu::BreakIterator::DONE; p = breaks->next()) {
        if (++g.count == limit) g.offsetAfterLimit = static_cast<std::size_t>(p);
    }
    return g;
}

// Moves a cut that would split a word back to the word's start, when the text before it holds
// any word boundary at all (scripts without boundaries keep the grapheme cut).
std::size_t cutAtWordBoundary(std::string_view text, std::size_t cut) {
    Breaks words(Breaks::Unit::word, text);
    const auto at = static_cast<int32_t>(cut);
    if (words->isBoundary(at)) return cut;
    // In "hello world" a cut at 8 falls inside the second word and moves back to 6. A result of 0,
    // or ICU's negative end marker, is refused: it would leave nothing in front of the cut.
    const int32_t before = words->preceding(at);
    return before > 0 ? static_cast<std::size_t>(before) : cut;
}

// Removes every reasoning block "<think>…</think>", the shortest match each time, so that text
// between two blocks stays; an opening tag without its closing tag is left in place.
std::string withoutReasoning(std::string_view reply) {
    constexpr std::string_view open = "<think>";
    constexpr std::string_view close = "</think>";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto start = reply.find(open, pos);
        if (start == std::string_view::npos) break;
        // The search for the closing tag starts behind the opening one, and `pos` then skips the
        // whole block: "a<think>x</think>b" becomes "ab". With no closing tag the loop ends before
        // anything is dropped, and the rest is copied below.
        const auto end = reply.find(close, start + open.size());
        if (end == std::string_view::npos) break;
        out.append(reply.substr(pos, start - pos));
        pos = end + close.size();
    }
    out.append(reply.substr(pos));
    return out;
}

}  // namespace

std::string systemInstruction(const PolisherTask& task) {
    switch (task.kind) {
        case PolisherTask::Kind::polish:
            return std::string(polishInstruction);
        case PolisherTask::Kind::summary:
            return std::string(summaryInstruction);
        case PolisherTask::Kind::rewrite:
            return std::string(rewritePrefix) + task.instruction + std::string(rewriteSuffix);
    }
    // Reached only by a value outside the enumerators, which is treated as polishing.
    return std::string(polishInstruction);
}

// --- TokenizerBridge -----------------------------------------------------------------------------

std::vector<platform::TokenId> TokenizerBridge::encode(const std::string& text,
                                                       bool addSpecialTokens) const {
    return upstream->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(const std::vector<platform::TokenId>& tokens,
                                    bool skipSpecialTokens) const {
    return upstream->decode(tokens, skipSpecialTokens);
}

std::optional<platform::TokenId> TokenizerBridge::tokenId(const std::string& token) const {
    return upstream->tokenId(token);
}

std::optional<std::string> TokenizerBridge::token(platform::TokenId id) const {
    return upstream->token(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const { return upstream->bosToken(); }
std::optional<std::string> TokenizerBridge::eosToken() const { return upstream->eosToken(); }
std::optional<std::string> TokenizerBridge::unknownToken() const {
    return upstream->unknownToken();
}

std::vector<platform::TokenId> TokenizerBridge::applyChatTemplate(
    const std::vector<nlohmann::json>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<nlohmann::json>& additionalContext) const {
    try {
        return upstream->applyChatTemplate(messages, tools, additionalContext);
    } catch (const platform::Tokenizer::MissingChatTemplate& e) {
        // The message is carried over; other exceptions pass through with their own type.
        throw platform::LanguageModelTokenizer::MissingChatTemplate(e.what());
    }
}

Task<std::shared_ptr<platform::LanguageModelTokenizer>> QwenPolisher::TransformersLoader::load(
    std::filesystem::path folder) {
    auto upstream = co_await library.fromFolder(std::move(folder), /*strict=*/true);
    co_return std::make_shared<TokenizerBridge>(std::move(upstream));
}

// --- QwenPolisher --------------------------------------------------------------------------------

QwenPolisher::QwenPolisher(runtime::Executor& pool, platform::LanguageModelRuntime& runtime,
                           platform::TokenizerLibrary& tokenizers,
                           std::filesystem::path modelFolder)
    : pool_(pool),
      worker_(pool),
      runtime_(runtime),
      loader_(tokenizers),
      modelFolder_(std::move(modelFolder)),
      model_(worker_, [this] { return loadModel(); }) {}

// Members go in reverse order of declaration, so model_ is destroyed before the folder, loader,
// runtime reference and worker that its loading job uses.
QwenPolisher::~QwenPolisher() = default;

GenerationParameters QwenPolisher::parametersFor(std::size_t characters) {
    GenerationParameters p;
    // Half the grapheme count, with a floor of 480, becomes the token limit. The two rules meet
    // without a jump: 959 and 960 both give 480, and 6001 gives 3000. The clamp keeps the cast to
    // int in range.
    const std::size_t half = std::min<std::size_t>(characters / 2, INT_MAX);
    p.maxTokens = characters < 960 ? 480 : static_cast<int>(half);
    p.maxKVSize = 4096;
    p.kvBits = std::nullopt;
    p.kvGroupSize = 64;
    p.quantizedKVStart = 0;
    p.temperature = 0.2;
    p.topP = 1.0;
    p.topK = 0;
    p.minP = 0.0;
    p.seed = std::nullopt;
    p.repetitionPenalty = std::nullopt;
    p.repetitionContextSize = 20;
    p.presencePenalty = std::nullopt;
    p.presenceContextSize = 20;
    p.frequencyPenalty = std::nullopt;
    p.frequencyContextSize = 20;
    p.prefillStepSize = 512;
    return p;
}

Task<std::string> QwenPolisher::run(std::string text, PolisherTask task) {
    co_await worker_.enter();
    const std::string input(trimmedView(text));
    if (input.empty()) co_return std::string{};

    // Holding this pointer keeps the container alive while the reply is generated, even if
    // unload() drops the worker's own reference meanwhile.
    const auto model = co_await model_.get();

    const auto graphemes = countGraphemes(input, maxSentCharacters);
    // Polishing and rewriting return the whole text: what is not sent is kept as it stands and
    // follows the reply. The meeting notes summarise what was sent and nothing more.
    const bool keepsTail = task.kind != PolisherTask::Kind::summary;
    std::size_t cut = graphemes.offsetAfterLimit;
    // A word boundary matters only where the tail is joined on again; a summary keeps the plain
    // grapheme cut.
    if (cut < input.size() && keepsTail) cut = cutAtWordBoundary(input, cut);

    // Trimmed again because the cut may leave white space at the end. `cut` still refers to
    // `input`, so the tail below is unaffected by this.
    const std::string message(trimmedView(std::string_view(input).substr(0, cut)));
    platform::ConversationRequest request{systemInstruction(task), parametersFor(graphemes.count),
                                          message};
    const auto reply = co_await model->respond(std::move(request));
    // Checked before the text is used, so a partial reply never gets joined to the tail.
    if (reply.stoppedAtTokenLimit) throw ReplyCutOff{};

    // The view points into a temporary string that lives until the end of this statement, and
    // `result` has its own copy by then.
    std::string result(trimmedView(withoutReasoning(reply.text)));
    // A reply that held nothing but reasoning or white space gives back the whole trimmed input,
    // tail included, for every kind of task.
    if (result.empty()) co_return input;
    if (cut < input.size() && keepsTail) {
        const auto tail = trimStart(std::string_view(input).substr(cut));
        if (!tail.empty()) {
            // White space at the cut, line breaks included, is replaced by this single space.
            result += ' ';
            result.append(tail);
        }
    }
    co_return result;
}

Task<std::shared_ptr<ModelContainer>> QwenPolisher::loadedContainer() {
    co_await worker_.enter();
    co_return co_await model_.get();
}

Task<std::shared_ptr<ModelContainer>> QwenPolisher::loadModel() {
    co_await runtime::switchTo(pool_);  // the load never holds up the worker
    // This no longer runs on the worker, so it must not touch model_; modelFolder_ is const and
    // can be read from here.
    co_return co_await runtime_.loadContainer(modelFolder_, loader_);
}

Task<> QwenPolisher::unload() {
    co_await worker_.enter();
    model_.unload();
}

}  // namespace lark
