#pragma once
// The text of a reply, built token by token as the model produces it. Each new token is decoded
// together with the tokens since the last complete character; while that text ends inside a
// character (the tokenizer shows a broken UTF-8 sequence as U+FFFD) the tokens stay buffered, so
// a character split over several byte-level tokens is never cut.

#include <string>
#include <vector>

#include "platform/LanguageModelRuntime.hpp"

namespace lark::linux_ {

class StreamingDetokenizer {
public:
    explicit StreamingDetokenizer(const platform::LanguageModelTokenizer& tokenizer)
        : tokenizer_(tokenizer) {}

    void add(platform::TokenId token);
    // The text so far, with what is still buffered decoded as it stands.
    std::string finish();
    // The text of the complete characters so far.
    const std::string& text() const { return text_; }

private:
    const platform::LanguageModelTokenizer& tokenizer_;
    std::vector<platform::TokenId> pending_;
    std::string text_;
};

}  // namespace lark::linux_
