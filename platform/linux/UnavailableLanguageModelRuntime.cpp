/*
 * Both loaders ignore their arguments and raise the same error type, so a caller can handle a
 * missing runtime in one place.
 */
#include "platform/linux/UnavailableLanguageModelRuntime.hpp"

namespace lark::linux_ {

LanguageModelUnavailable::LanguageModelUnavailable()
    : std::runtime_error(
          "The language model cannot run on this computer: no language-model runtime is "
          "installed.") {}

runtime::Task<std::shared_ptr<platform::ModelContainer>>
UnavailableLanguageModelRuntime::loadContainer(std::filesystem::path, platform::TokenizerLoader&) {
    throw LanguageModelUnavailable{};
    // Never reached, but co_return is what makes this function a coroutine, so the error travels
    // through the task's promise.
    co_return nullptr;
}

runtime::Task<std::shared_ptr<platform::Tokenizer>> UnavailableTokenizerLibrary::fromFolder(
    std::filesystem::path, bool) {
    throw LanguageModelUnavailable{};
    co_return nullptr;
}

}  // namespace lark::linux_
