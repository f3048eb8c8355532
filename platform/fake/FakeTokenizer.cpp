/*
 * Splits text on whitespace and maps each word to its index in `vocabulary` by linear search, and
 * ids back to words. The conversions and lookups log themselves in `calls` before doing any work,
 * so a call that throws is on record too; the plain getters for the special tokens are not logged.
 * The library part notes the read, sleeps on the clock, then either throws `failure` or hands out
 * a new tokenizer with the default vocabulary.
 */
#include "platform/fake/FakeTokenizer.hpp"

#include <sstream>

namespace lark::fake {

namespace {
std::string joinIds(const std::vector<platform::TokenId>& ids) {
    std::string out;
    for (auto id : ids) {
        if (!out.empty()) out += ' ';
        out += std::to_string(id);
    }
    return out;
}
// Ids 0 to 2 are what decode can skip; "<unk>" has id 3 in the default vocabulary, so it stays in
// decoded text.
constexpr platform::TokenId specialTokens = 3;
}  // namespace

platform::TokenId FakeTokenizer::idOf(const std::string& word) const {
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        if (vocabulary[i] == word) return static_cast<platform::TokenId>(i);
    }
    // A word outside the vocabulary gets the id of `unknown`, 3 by default, or -1 when `unknown`
    // is unset.
    return unknown ? idOf(*unknown) : -1;
}

std::vector<platform::TokenId> FakeTokenizer::encode(const std::string& text,
                                                     bool addSpecialTokens) const {
    calls.push_back("encode " + text + (addSpecialTokens ? " true" : " false"));
    std::vector<platform::TokenId> ids;
    // `bos` is unset by default, so "hello world" with special tokens becomes 4 5 2: only the end
    // token is added.
    if (addSpecialTokens && bos) ids.push_back(idOf(*bos));
    std::istringstream words(text);
    for (std::string word; words >> word;) ids.push_back(idOf(word));
    if (addSpecialTokens && eos) ids.push_back(idOf(*eos));
    return ids;
}

std::string FakeTokenizer::decode(const std::vector<platform::TokenId>& tokens,
                                  bool skipSpecialTokens) const {
    calls.push_back("decode " + joinIds(tokens) + (skipSpecialTokens ? " true" : " false"));
    std::string out;
    for (auto id : tokens) {
        if (skipSpecialTokens && id < specialTokens) continue;
        // Ids outside the vocabulary are dropped silently. The negative test comes first because
        // the cast would turn -1 into a huge index.
        if (id < 0 || static_cast<std::size_t>(id) >= vocabulary.size()) continue;
        if (!out.empty()) out += ' ';
        out += vocabulary[static_cast<std::size_t>(id)];
    }
    return out;
}

std::optional<platform::TokenId> FakeTokenizer::tokenId(const std::string& token) const {
    calls.push_back("tokenId " + token);
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        if (vocabulary[i] == token) return static_cast<platform::TokenId>(i);
    }
    // Unlike idOf, a miss is reported as such and does not fall back to `unknown`.
    return std::nullopt;
}

std::optional<std::string> FakeTokenizer::token(platform::TokenId id) const {
    calls.push_back("token " + std::to_string(id));
    if (id < 0 || static_cast<std::size_t>(id) >= vocabulary.size()) return std::nullopt;
    return vocabulary[static_cast<std::size_t>(id)];
}

std::optional<std::string> FakeTokenizer::bosToken() const { return bos; }
std::optional<std::string> FakeTokenizer::eosToken() const { return eos; }
std::optional<std::string> FakeTokenizer::unknownToken() const { return unknown; }

std::vector<platform::TokenId> FakeTokenizer::applyChatTemplate(
    const std::vector<nlohmann::json>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<nlohmann::json>& additionalContext) const {
    calls.push_back("applyChatTemplate " + std::to_string(messages.size()) +
                    (tools ? " tools" : "") + (additionalContext ? " context" : ""));
    // A missing template wins over `templateError` when both are set up.
    if (!hasChatTemplate) throw MissingChatTemplate("This tokenizer has no chat template.");
    if (templateError) std::rethrow_exception(templateError);
    std::string rendered;
    for (const auto& m : messages) {
        // The spaces around the markers make them words of their own: role "user" with content
        // "hello" gives 1 6 4 2. Tools and context show up in the log but do not affect the ids.
        rendered += "<|im_start|> " + m.value("role", "") + " " + m.value("content", "") +
                    " <|im_end|> ";
    }
    std::vector<platform::TokenId> ids;
    std::istringstream words(rendered);
    for (std::string word; words >> word;) ids.push_back(idOf(word));
    return ids;
}

runtime::Task<std::shared_ptr<platform::Tokenizer>> FakeTokenizerLibrary::fromFolder(
    std::filesystem::path folder, bool strict) {
    std::exception_ptr error;
    {
        // The lock ends before the sleep: held across the suspension, it would block other loads
        // and might be released on a different thread.
        std::lock_guard lock(mutex_);
        reads.push_back({folder, strict});
    }
    co_await clock_.sleep(latency);
    {
        std::lock_guard lock(mutex_);
        // Read after the sleep, so a test can set or clear `failure` while a load is waiting. The
        // copy lets the throw happen outside the lock.
        error = failure;
    }
    if (error) std::rethrow_exception(error);
    auto tokenizer = std::make_shared<FakeTokenizer>();
    {
        std::lock_guard lock(mutex_);
        made.push_back(tokenizer);
    }
    co_return tokenizer;
}

}  // namespace lark::fake
