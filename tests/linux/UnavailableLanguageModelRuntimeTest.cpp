/*
 * Runs the core's QwenPolisher over a runtime and a tokenizer library that cannot load a model,
 * and checks that the failure reaches the caller as LanguageModelUnavailable with a fixed message.
 * The test loop drives each request to its end, so a repeated request shows whether a failed load
 * can be followed by another.
 */
#include <gtest/gtest.h>

#include "dictation/QwenPolisher.hpp"
#include "platform/linux/UnavailableLanguageModelRuntime.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;
using namespace lark::runtime;

TEST(UnavailableLanguageModelRuntime, EveryRequestFailsWithAClearErrorAndNothingHangs) {
    TestLoop loop;
    linux_::UnavailableLanguageModelRuntime runtime;
    linux_::UnavailableTokenizerLibrary tokenizers;
    QwenPolisher polisher(loop.pool(), runtime, tokenizers, "/models/Qwen3-4B-Instruct-2507-4bit");

    // the load is not stuck after a failure: each request tries again and fails the same way
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            loop.run(polisher.run("Polish this.", PolisherTask::polish()));
            FAIL() << "expected the load to fail";
        } catch (const linux_::LanguageModelUnavailable& e) {
            EXPECT_STREQ(e.what(),
                         "The language model cannot run on this computer: no language-model "
                         "runtime is installed.");
        }
    }
    EXPECT_THROW(loop.run(polisher.loadedContainer()), linux_::LanguageModelUnavailable);
    // Text of whitespace alone gives empty text instead of the load error, so this answer does not
    // depend on a model.
    EXPECT_EQ(loop.run(polisher.run(" \n", PolisherTask::polish())), "");
    loop.run(polisher.unload());
}
