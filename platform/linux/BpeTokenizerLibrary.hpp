#pragma once
// The tokenizer library of the application: our byte-level BPE tokenizer (engines/tokenizer) over
// a model folder's tokenizer.json, tokenizer_config.json and chat template. The folder is read
// and the tables are built on the worker pool; a cancelled load stops between its steps and ends
// with runtime::Cancelled. Faults in the files surface as errors naming the file and the fault.

#include "platform/Tokenizer.hpp"
#include "runtime/Executor.hpp"

namespace lark::linux_ {

class BpeTokenizerLibrary final : public platform::TokenizerLibrary {
public:
    explicit BpeTokenizerLibrary(runtime::Executor& pool) : pool_(pool) {}

    runtime::Task<std::shared_ptr<platform::Tokenizer>> fromFolder(std::filesystem::path folder,
                                                                   bool strict) override;

private:
    runtime::Executor& pool_;
};

}  // namespace lark::linux_
