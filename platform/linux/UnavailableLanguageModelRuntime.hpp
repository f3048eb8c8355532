#pragma once
// The language-model runtime of the application for as long as no runtime for the model's
// weights exists on Linux: every load fails at once with a clear error, which the flows turn into
// their fallbacks (a dictation keeps its unpolished text; a rewrite or the meeting notes report
// the error). The tokenizer library beside it fails the same way.

#include <stdexcept>

#include "platform/LanguageModelRuntime.hpp"
#include "platform/Tokenizer.hpp"

namespace lark::linux_ {

struct LanguageModelUnavailable : std::runtime_error {
    LanguageModelUnavailable();
};

class UnavailableLanguageModelRuntime final : public platform::LanguageModelRuntime {
public:
    runtime::Task<std::shared_ptr<platform::ModelContainer>> loadContainer(
        std::filesystem::path folder, platform::TokenizerLoader& loader) override;
};

class UnavailableTokenizerLibrary final : public platform::TokenizerLibrary {
public:
    runtime::Task<std::shared_ptr<platform::Tokenizer>> fromFolder(std::filesystem::path folder,
                                                                   bool strict) override;
};

}  // namespace lark::linux_
