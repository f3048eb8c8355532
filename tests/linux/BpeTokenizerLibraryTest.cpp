/*
 * Writes small tokenizer folders to disk, loads them through the library and checks what the
 * loaded tokenizer encodes, decodes and renders. The library gets its worker pool at construction,
 * and its loads are tasks that the test loop drives to their end, so a load's result or exception
 * comes out of loop.run. The last test puts its own executor in the pool's place to cancel a load
 * at a known moment.
 */
#include <gtest/gtest.h>

#include "platform/linux/BpeTokenizerLibrary.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/SoundFixtures.hpp"
#include "tests/support/TokenizerFiles.hpp"

using namespace lark;
using nlohmann::json;

namespace {

// A tokenizer folder with the ChatML tokens and, when asked, a ChatML template.
struct ChatFolder {
    lark::testing::ScratchFolder folder;
    int hello = 0, imStart = 0, imEnd = 0;

    explicit ChatFolder(bool withTemplate) {
        // Each merge joins tokens that already exist: h+e, l+l, he+ll, then hell+o. With the last
        // one "hello" is a single id, which the encode check depends on.
        test::ByteVocabulary v;
        const int he = v.merge("h", "e");
        const int ll = v.merge("l", "l");
        const int hell = v.merge("he", "ll");
        hello = v.merge("hell", "o");
        (void)he;
        (void)ll;
        (void)hell;
        // Read after the last merge, so that the two added tokens do not share an id with a merged
        // one.
        imStart = v.next;
        imEnd = v.next + 1;
        test::put(folder / "tokenizer.json",
                  test::byteLevelTokenizerFile(v, {test::addedToken(imStart, "<|im_start|>", true),
                                                   test::addedToken(imEnd, "<|im_end|>", true)})
                      .dump());
        json config = {{"eos_token", "<|im_end|>"}};
        if (withTemplate) {
            // The doubled backslash leaves \n in the template's text, and the template engine
            // turns it into a line break when it renders.
            config["chat_template"] =
                "{% for m in messages %}{{'<|im_start|>' + m['role'] + '\\n' + m['content'] + "
                "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}"
                "{{ '<|im_start|>assistant\\n' }}{% endif %}";
        }
        test::put(folder / "tokenizer_config.json", config.dump());
    }
};

// A worker pool that cancels the loading task just before it runs the job.
struct CancellingPool final : runtime::Executor {
    // Both pointers must be set before the first post, which uses them unchecked.
    runtime::TaskHandle* handle = nullptr;
    runtime::Executor* target = nullptr;
    void post(std::function<void()> fn) override {
        // Cancelling before handing the job on means the job finds its task already cancelled,
        // however soon the target runs it.
        handle->cancel();
        target->post(std::move(fn));
    }
};

}  // namespace

TEST(BpeTokenizerLibrary, ReadsTheFolderAndRendersChatMl) {
    runtime::TestLoop loop;
    linux_::BpeTokenizerLibrary library(loop.pool());
    const ChatFolder files(/*withTemplate=*/true);
    const auto tokenizer = loop.run(library.fromFolder(files.folder.path(), /*strict=*/true));

    EXPECT_EQ(tokenizer->encode("hello", false), (std::vector<int>{files.hello}));
    // With true the ChatML markers are dropped from the text; the calls with false below keep
    // them.
    EXPECT_EQ(tokenizer->decode({files.imStart, files.hello, files.imEnd}, true), "hello");
    EXPECT_EQ(tokenizer->tokenId("<|im_end|>"), files.imEnd);
    EXPECT_EQ(tokenizer->token(files.hello), "hello");
    EXPECT_EQ(tokenizer->eosToken(), "<|im_end|>");
    // The config names only an end token, so the other two come back empty instead of with a
    // default.
    EXPECT_EQ(tokenizer->bosToken(), std::nullopt);
    EXPECT_EQ(tokenizer->unknownToken(), std::nullopt);

    const std::vector<json> messages{{{"role", "user"}, {"content", "hello"}}};
    // Without options the generation prompt is on: the text ends with an opened assistant turn.
    const auto ids = tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt);
    EXPECT_EQ(tokenizer->decode(ids, false),
              "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n");
    const auto noPrompt = tokenizer->applyChatTemplate(messages, std::nullopt,
                                                       json{{"add_generation_prompt", false}});
    EXPECT_EQ(tokenizer->decode(noPrompt, false), "<|im_start|>user\nhello<|im_end|>\n");

    // The template reads m['content'], which this message lacks.
    EXPECT_THROW(tokenizer->applyChatTemplate({json{{"role", "user"}}}, std::nullopt, std::nullopt),
                 std::runtime_error);
    EXPECT_THROW(
        tokenizer->applyChatTemplate(messages, std::vector<json>{{{"name", "f"}}}, std::nullopt),
        std::runtime_error);
}

// The missing template does not stop even a strict load; it shows only when a chat is rendered.
TEST(BpeTokenizerLibrary, AFolderWithoutTemplateThrowsThePortsError) {
    runtime::TestLoop loop;
    linux_::BpeTokenizerLibrary library(loop.pool());
    const ChatFolder files(/*withTemplate=*/false);
    const auto tokenizer = loop.run(library.fromFolder(files.folder.path(), true));
    EXPECT_THROW(tokenizer->applyChatTemplate({json{{"role", "user"}, {"content", "x"}}},
                                              std::nullopt, std::nullopt),
                 platform::Tokenizer::MissingChatTemplate);
}

TEST(BpeTokenizerLibrary, FaultsAndCancellationReachTheCaller) {
    runtime::TestLoop loop;
    linux_::BpeTokenizerLibrary library(loop.pool());
    lark::testing::ScratchFolder empty;
    try {
        loop.run(library.fromFolder(empty.path(), true));
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("has no tokenizer.json"), std::string::npos)
            << e.what();
    }

    // cancelled while the job waits for the pool: the load stops at its first step
    const ChatFolder files(true);
    CancellingPool pool;
    linux_::BpeTokenizerLibrary cancelling(pool);
    auto handle = runtime::spawn(loop, cancelling.fromFolder(files.folder.path(), true));
    // Set between spawn and the loop's run: the load must not reach the pool earlier, or post
    // would go through null pointers.
    pool.handle = &handle;
    pool.target = &loop.pool();
    loop.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    // Rethrowing a null exception pointer is undefined, so the error is asserted first.
    ASSERT_TRUE(handle.error());
    EXPECT_THROW(std::rethrow_exception(handle.error()), runtime::Cancelled);
}
