#pragma once
// The language-model runtime of the application: the Qwen3 engine (engines/qwen) over the
// 4-bit MLX weights of a model folder.
//
// loadContainer reads the tokenizer through the caller's loader, then maps and checks the
// weights as a job on the worker pool. respond renders the conversation through the folder's
// chat template, or, when the folder has none, as ChatML for a vocabulary that has
// <|im_start|> and <|im_end|>; then it generates the reply as a job on the worker pool, with a
// key-value cache of its own, so several conversations may run on one container at once. The
// products run on a compute pool the containers share; its threads take turns between them.
//
// Cancellation reaches the engine as a stop flag, checked between layers, prefill steps and
// tokens: the load or reply then ends with runtime::Cancelled. The engine's errors become
// LanguageModelFailure, whose message names the file and the fault.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/LanguageModelRuntime.hpp"
#include "runtime/Executor.hpp"

namespace lark::engines {
class ComputePool;
}

namespace lark::linux_ {

struct LanguageModelFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class QwenLanguageModelRuntime final : public platform::LanguageModelRuntime {
public:
    // `pool` runs the loads and the replies; `computeThreads` = 0 uses every core.
    explicit QwenLanguageModelRuntime(runtime::Executor& pool, unsigned computeThreads = 0);
    ~QwenLanguageModelRuntime() override;

    runtime::Task<std::shared_ptr<platform::ModelContainer>> loadContainer(
        std::filesystem::path folder, platform::TokenizerLoader& loader) override;

private:
    runtime::Executor& pool_;
    std::shared_ptr<engines::ComputePool> compute_;
};

}  // namespace lark::linux_
