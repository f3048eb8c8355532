#pragma once
// An in-memory tokenizer library for core tests: a word-level tokenizer over a small vocabulary,
// latency on the virtual clock, failures on demand, and a record of every folder read and every
// call made on a tokenizer. The library's records are written under a lock (loads may run on a
// real worker pool); a tokenizer's record of calls is for single-threaded tests.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Tokenizer.hpp"
#include "runtime/Clock.hpp"

namespace lark::fake {

class FakeTokenizer final : public platform::Tokenizer {
public:
    // Token ids are indices into the vocabulary; the first three are special tokens.
    std::vector<std::string> vocabulary{"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<unk>",
                                        "hello", "world", "user", "system"};
    std::optional<std::string> bos;
    std::optional<std::string> eos = "<|im_end|>";
    std::optional<std::string> unknown = "<unk>";
    bool hasChatTemplate = true;
    std::exception_ptr templateError;  // thrown by applyChatTemplate when set

    // "encode hello world true", "decode 4 5 false", "tokenId hello", "applyChatTemplate 2", ...
    mutable std::vector<std::string> calls;

    std::vector<platform::TokenId> encode(const std::string& text,
                                          bool addSpecialTokens) const override;
    std::string decode(const std::vector<platform::TokenId>& tokens,
                       bool skipSpecialTokens) const override;
    std::optional<platform::TokenId> tokenId(const std::string& token) const override;
    std::optional<std::string> token(platform::TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    // Renders "<|im_start|> role content <|im_end|>" per message and encodes it.
    std::vector<platform::TokenId> applyChatTemplate(
        const std::vector<nlohmann::json>& messages,
        const std::optional<std::vector<nlohmann::json>>& tools,
        const std::optional<nlohmann::json>& additionalContext) const override;

private:
    platform::TokenId idOf(const std::string& word) const;
};

class FakeTokenizerLibrary final : public platform::TokenizerLibrary {
public:
    explicit FakeTokenizerLibrary(runtime::Clock& clock) : clock_(clock) {}

    runtime::Duration latency{};
    std::exception_ptr failure;  // every read fails with it while set

    struct Read {
        std::filesystem::path folder;
        bool strict = false;
        bool operator==(const Read&) const = default;
    };
    std::vector<Read> reads;
    std::vector<std::shared_ptr<FakeTokenizer>> made;  // every tokenizer handed out, in order

    runtime::Task<std::shared_ptr<platform::Tokenizer>> fromFolder(std::filesystem::path folder,
                                                                   bool strict) override;

private:
    runtime::Clock& clock_;
    std::mutex mutex_;
};

}  // namespace lark::fake
