// The language-model runtime over the tiny synthetic Qwen3: loading through the caller's
// tokenizer loader, the prompt (chat template or ChatML), the reply against the numpy
// reference, concurrent conversations, cancellation and the errors it reports.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/QwenLanguageModelRuntime.hpp"
#include "platform/linux/StreamingDetokenizer.hpp"
#include "runtime/Spawn.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"

namespace lark {
namespace {

namespace fs = std::filesystem;
using platform::TokenId;
using ::testing::HasSubstr;

// A byte-level tokenizer over the real vocabulary's special ids: byte b is token 1000 + b, the
// ChatML markers and the end of text are recognised in the text. Every other id decodes to "#".
// Like the real one, decode shows a broken UTF-8 sequence at the end as U+FFFD.
class ByteTokenizer final : public platform::LanguageModelTokenizer {
public:
    // These ids lie far above the byte range 1000 to 1255, so decode can tell markers from bytes.
    static constexpr TokenId endOfText = 151643, imStart = 151644, imEnd = 151645;
    std::optional<std::vector<TokenId>> templateTokens;  // what the "chat template" renders
    // Atomic because the generating thread counts while a test reads on its own thread, and
    // mutable because decode is const.
    mutable std::atomic<int> decodes{0};
    std::function<void()> onDecode;  // called from the generating thread

    // Tries the markers first at each position and takes a single byte otherwise, so
    // "<|im_end|>\n" becomes 151645, 1010. The flag is ignored.
    std::vector<TokenId> encode(const std::string& text, bool) const override {
        std::vector<TokenId> out;
        for (std::size_t i = 0; i < text.size();) {
            bool special = false;
            for (const auto& [name, id] : specials()) {
                if (text.compare(i, name.size(), name) == 0) {
                    out.push_back(id);
                    i += name.size();
                    special = true;
                    break;
                }
            }
            // The cast keeps bytes from 0x80 up positive: 0xC3 gives 1195, where a signed char
            // would give an id below 1000.
            if (!special) out.push_back(1000 + static_cast<unsigned char>(text[i++]));
        }
        return out;
    }
    std::string decode(const std::vector<TokenId>& tokens, bool skipSpecial) const override {
        ++decodes;
        if (onDecode) onDecode();
        std::string out;
        for (TokenId t : tokens) {
            if (t >= 1000 && t < 1256) {
                out += static_cast<char>(t - 1000);
            } else if (token(t)) {
                if (!skipSpecial) out += *token(t);
            } else {
                out += '#';
            }
        }
        // an unfinished sequence at the end shows as U+FFFD
        std::size_t lead = out.size();
        // Steps back over continuation bytes and gives up after four, since a UTF-8 character has
        // at most three. lead ends one past the byte that should open the last character.
        while (lead > 0 && lead + 4 > out.size() &&
               (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) {
            --lead;
        }
        if (lead > 0 && lead + 4 > out.size()) {
            const auto c = static_cast<unsigned char>(out[lead - 1]);
            // The opening byte tells how long the character must be. For E2 82 it asks for 3
            // bytes, only 2 are there, and both are replaced; with E2 82 AC the character is
            // complete and stays. Only the end is examined, so E2 followed by "a" passes
            // unchanged: the last byte is a whole character of its own.
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > out.size() - (lead - 1)) out.replace(lead - 1, std::string::npos, "\xEF\xBF\xBD");
        }
        return out;
    }
    std::optional<TokenId> tokenId(const std::string& name) const override {
        for (const auto& [n, id] : specials()) {
            if (n == name) return id;
        }
        return std::nullopt;
    }
    std::optional<std::string> token(TokenId id) const override {
        for (const auto& [n, i] : specials()) {
            if (i == id) return n;
        }
        return std::nullopt;
    }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return end.first; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<TokenId> applyChatTemplate(const std::vector<nlohmann::json>&,
                                           const std::optional<std::vector<nlohmann::json>>&,
                                           const std::optional<nlohmann::json>&) const override {
        // This exception is what sends the runtime on to ChatML when the vocabulary has the
        // markers.
        if (!templateTokens) throw MissingChatTemplate("no chat template");
        return *templateTokens;
    }

    // Clearing this is not enough to hide <|im_end|>, because the default end token carries the
    // same name; a test without markers has to change end as well.
    bool markers = true;  // whether the vocabulary has the ChatML markers
    std::pair<std::string, TokenId> end{"<|im_end|>", imEnd};  // the end token

private:
    // Built anew on each call, so a change to end or markers takes effect at once. With the
    // defaults <|im_end|> is listed twice with the same id, which does no harm to the lookups, as
    // they stop at the first match.
    std::vector<std::pair<std::string, TokenId>> specials() const {
        std::vector<std::pair<std::string, TokenId>> all{{"<|endoftext|>", endOfText}, end};
        if (markers) {
            all.emplace_back("<|im_start|>", imStart);
            all.emplace_back("<|im_end|>", imEnd);
        }
        return all;
    }
};

// Hands out one shared tokenizer for every load, so a test can alter it or read its counters
// through the loader while a container uses it.
struct ByteTokenizerLoader final : platform::TokenizerLoader {
    std::shared_ptr<ByteTokenizer> tokenizer = std::make_shared<ByteTokenizer>();
    std::vector<fs::path> folders;
    runtime::Task<std::shared_ptr<platform::LanguageModelTokenizer>> load(fs::path folder) override {
        folders.push_back(folder);
        co_return tokenizer;
    }
};

fs::path scripts() {
    const char* root = std::getenv("LARK_TEST_SOURCE_DIR");
    return fs::path(root ? root : ".") / "tests" / "engines" / "qwen";
}

void python(const std::string& arguments) {
    const std::string command = "/usr/bin/python3 " + arguments;
    // ASSERT_EQ returns from this helper only; the caller carries on after a failure.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class QwenRuntime : public ::testing::Test {
protected:
    // The model is generated once for the whole suite, and the process id in the folder's name
    // keeps test processes running side by side apart.
    static void SetUpTestSuite() {
        folder_ = new fs::path(fs::temp_directory_path() /
                               ("lark-qwen-runtime-" + std::to_string(::getpid())));
        python((scripts() / "tiny_qwen.py").string() + " " + folder_->string());
    }
    static void TearDownTestSuite() {
        fs::remove_all(*folder_);
        delete folder_;
    }
    static const fs::path& folder() { return *folder_; }

    // Runs a task on the loop while its jobs run on the pool's threads.
    template <class T>
    T await(runtime::Task<T> task) {
        // The optional lets T do without a default constructor: it stays empty until the wrapper
        // stores the value. The wrapper captures nothing and takes its inputs as parameters,
        // because a coroutine's frame keeps parameters but not the captures of its lambda.
        auto result = std::make_shared<std::optional<T>>();
        auto wrapper = [](runtime::Task<T> t, std::shared_ptr<std::optional<T>> out) -> runtime::Task<> {
            out->emplace(co_await std::move(t));
        };
        auto handle = runtime::spawn(loop, wrapper(std::move(task), result));
        EXPECT_TRUE(loop.runUntil([&] { return handle.isDone(); }, std::chrono::seconds(120)));
        // Rethrowing the task's error here lets a test wrap await in EXPECT_THROW as if the call
        // were an ordinary function. It has to come before the result is read, which a failed task
        // never stored.
        if (auto e = handle.error()) std::rethrow_exception(e);
        return std::move(**result);
    }

    // The reference's greedy reply to `prompt`.
    std::vector<TokenId> referenceGreedy(const std::vector<TokenId>& prompt, int steps) {
        const auto out = fs::path(folder()) / "greedy.txt";
        std::string tokens;
        // The script takes the ids as one comma-separated argument, for example "151644,1117", and
        // writes its answer to the file in the same form.
        for (TokenId t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
        python((scripts() / "qwen_reference.py").string() + " " + folder().string() +
               " --cache-dtype bf16 --tokens " + tokens + " --greedy " + std::to_string(steps) +
               " --greedy-out " + out.string());
        std::ifstream in(out);
        std::vector<TokenId> result;
        std::string item;
        while (std::getline(in, item, ',')) result.push_back(std::stoi(item));
        return result;
    }

    static platform::GenerationParameters greedy(int maxTokens) {
        platform::GenerationParameters p;
        p.maxTokens = maxTokens;
        // Temperature 0 makes replies repeatable, so they can be compared with the reference or
        // with each other.
        p.temperature = 0;
        // Shorter than even the small ChatML prompt around "Stop", which has 23 tokens.
        p.prefillStepSize = 16;
        return p;
    }

    // Members are destroyed in reverse order, so the runtime goes before the pool it was given.
    // Keep the pool declared ahead of it.
    runtime::TestLoop loop;
    runtime::ThreadPool pool{2};
    linux_::QwenLanguageModelRuntime runtime{pool, 2};
    ByteTokenizerLoader loader;

private:
    static fs::path* folder_;
};

fs::path* QwenRuntime::folder_ = nullptr;

TEST_F(QwenRuntime, AnswersThroughChatMlWhenTheFolderHasNoTemplate) {
    auto container = await(runtime.loadContainer(folder(), loader));
    EXPECT_EQ(loader.folders, std::vector<fs::path>{folder()});

    const auto reply =
        await(container->respond({"Be brief.", greedy(6), "Hello there, how are you?"}));
    const std::string chat =
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHello there, how are "
        "you?<|im_end|>\n<|im_start|>assistant\n";
    // The prompt is written out by hand above, so a match covers the ChatML layout as well as the
    // model's arithmetic.
    const auto expected = referenceGreedy(loader.tokenizer->encode(chat, false), 6);
    EXPECT_EQ(reply.text, loader.tokenizer->decode(expected, true));
    EXPECT_TRUE(reply.stoppedAtTokenLimit);
}

TEST_F(QwenRuntime, UsesTheFoldersChatTemplateWhenThereIsOne) {
    // The bytes after the marker spell "ux", a newline and "hi". No ChatML prompt looks like this,
    // so a matching reply shows that the template's tokens were used as they are.
    const std::vector<TokenId> rendered{ByteTokenizer::imStart, 1117, 1120, 1010, 1104, 1105};
    loader.tokenizer->templateTokens = rendered;
    auto container = await(runtime.loadContainer(folder(), loader));
    const auto reply = await(container->respond({"Be brief.", greedy(4), "Hi"}));
    EXPECT_EQ(reply.text, loader.tokenizer->decode(referenceGreedy(rendered, 4), true));
}

TEST_F(QwenRuntime, WithoutATemplateOrChatMlMarkersTheMissingTemplateErrorPasses) {
    loader.tokenizer->markers = false;
    // Moves the end token off <|im_end|>, which would otherwise still be found by name with the
    // markers switched off.
    loader.tokenizer->end = {"<|endoftext|>", ByteTokenizer::endOfText};
    auto container = await(runtime.loadContainer(folder(), loader));
    EXPECT_THROW(await(container->respond({"Be brief.", greedy(4), "Hi"})),
                 platform::LanguageModelTokenizer::MissingChatTemplate);
}

TEST_F(QwenRuntime, StopsAtTheTokenizersEndTokenWithoutTheLimitFlag) {
    // An empty system prompt leaves out the system turn altogether; the expected text starts with
    // the user's.
    const std::string chat = "<|im_start|>user\nStop<|im_end|>\n<|im_start|>assistant\n";
    const auto expected = referenceGreedy(loader.tokenizer->encode(chat, false), 1);
    // The tokenizer's end token is the token the model answers first: the reply is empty.
    loader.tokenizer->end = {"<|stop|>", expected.at(0)};
    auto container = await(runtime.loadContainer(folder(), loader));
    const auto reply = await(container->respond({"", greedy(8), "Stop"}));
    EXPECT_EQ(reply.text, "");
    EXPECT_FALSE(reply.stoppedAtTokenLimit);

    // With a limit of zero the reply is empty too, but this time the limit ended it, so the flag
    // is set. Only the flag tells the two cases apart.
    const auto none = await(container->respond({"", greedy(0), "Stop"}));
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(none.stoppedAtTokenLimit);
}

TEST_F(QwenRuntime, ConversationsOnOneContainerRunAtOnceEachWithItsOwnCache) {
    auto container = await(runtime.loadContainer(folder(), loader));
    // Each reply is first taken alone as the baseline. The prompts differ, so state shared between
    // the two conversations would be likely to show as a changed reply below.
    const auto alone = await(container->respond({"A", greedy(5), "first question"}));
    const auto other = await(container->respond({"B", greedy(5), "another one"}));

    // Two replies spawned together, then awaited.
    auto a = std::make_shared<std::optional<platform::Reply>>();
    auto b = std::make_shared<std::optional<platform::Reply>>();
    auto keep = [](runtime::Task<platform::Reply> t,
                   std::shared_ptr<std::optional<platform::Reply>> out) -> runtime::Task<> {
        out->emplace(co_await std::move(t));
    };
    auto ha = runtime::spawn(loop, keep(container->respond({"A", greedy(5), "first question"}), a));
    auto hb = runtime::spawn(loop, keep(container->respond({"B", greedy(5), "another one"}), b));
    ASSERT_TRUE(loop.runUntil([&] { return ha.isDone() && hb.isDone(); }, std::chrono::seconds(120)));
    // The errors are checked first because a and b are filled only by tasks that succeeded;
    // dereferencing an empty optional is undefined.
    ASSERT_FALSE(ha.error());
    ASSERT_FALSE(hb.error());
    EXPECT_EQ(**a, alone);
    EXPECT_EQ(**b, other);
}

TEST_F(QwenRuntime, ACancelledReplyEndsPromptly) {
    auto container = await(runtime.loadContainer(folder(), loader));
    auto result = std::make_shared<std::optional<platform::Reply>>();
    auto keep = [](runtime::Task<platform::Reply> t,
                   std::shared_ptr<std::optional<platform::Reply>> out) -> runtime::Task<> {
        out->emplace(co_await std::move(t));
    };
    // The huge limit keeps the reply from ending at its token limit before the cancel arrives.
    auto handle = runtime::spawn(loop, keep(container->respond({"", greedy(100000), "Go on"}), result));
    // Once tokens come out, cancel.
    loader.tokenizer->onDecode = [this] { loop.post([] {}); };
    // Decoding happens on another thread, so the empty job posted from onDecode gives the loop
    // something to wake for and a chance to test the count again. The third decode satisfies it.
    ASSERT_TRUE(loop.runUntil([&] { return loader.tokenizer->decodes.load() > 2; }));
    handle.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }, std::chrono::seconds(10)));
    EXPECT_THROW(std::rethrow_exception(handle.error()), runtime::Cancelled);
}

TEST_F(QwenRuntime, RefusesWhatItCannotDoWithClearErrors) {
    // A folder without the model's files, and a damaged weights file: the message names them.
    const auto empty = fs::temp_directory_path() / ("lark-qwen-empty-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    try {
        await(runtime.loadContainer(empty, loader));
        ADD_FAILURE() << "loaded";
    } catch (const linux_::LanguageModelFailure& e) {
        EXPECT_THAT(e.what(), HasSubstr("The language model could not be loaded: "));
        EXPECT_THAT(e.what(), HasSubstr((empty / "config.json").string()));
    }
    // With a valid configuration in place the load gets as far as the weights, so the second error
    // is about the other file.
    fs::copy_file(folder() / "config.json", empty / "config.json");
    // The explicit length of 10 keeps the zero bytes, at which a plain C string would end. The
    // unnamed stream is destroyed at the end of the statement, so the file is written and closed
    // before the load.
    std::ofstream(empty / "model.safetensors", std::ios::binary) << std::string("\x40\0\0\0\0\0\0\0{}", 10);
    try {
        await(runtime.loadContainer(empty, loader));
        ADD_FAILURE() << "loaded";
    } catch (const linux_::LanguageModelFailure& e) {
        EXPECT_THAT(e.what(), HasSubstr((empty / "model.safetensors").string()));
        EXPECT_THAT(e.what(), HasSubstr("runs past the end of the file"));
    }
    fs::remove_all(empty);

    // The model itself loads here, so the two refusals below come from the generation parameters
    // alone.
    auto container = await(runtime.loadContainer(folder(), loader));
    auto quantisedCache = greedy(4);
    quantisedCache.kvBits = 8;
    EXPECT_THROW(await(container->respond({"", quantisedCache, "Hi"})), linux_::LanguageModelFailure);
    auto hot = greedy(4);
    hot.temperature = -1;
    EXPECT_THROW(await(container->respond({"", hot, "Hi"})), linux_::LanguageModelFailure);
}

// The word is 11 bytes long: ü and ß take two each and € takes three. seen[i] is the text after
// byte i, so seen[2] has only the first half of ü, and the last but one entry lacks the final byte
// of €.
TEST(StreamingDetokenizer, HoldsACharacterBackUntilItsLastByteCame) {
    ByteTokenizer tokenizer;
    linux_::StreamingDetokenizer text(tokenizer);
    const std::string word = "Grüße €";
    std::vector<std::string> seen;
    for (unsigned char byte : word) {
        text.add(1000 + byte);
        seen.push_back(text.text());
    }
    EXPECT_EQ(text.finish(), word);
    // Every intermediate text is whole characters: "Gr", then "Grü" only after both bytes of ü.
    EXPECT_EQ(seen[2], "Gr");
    EXPECT_EQ(seen[3], "Grü");
    EXPECT_EQ(seen[seen.size() - 2], "Grüße ");
    for (const auto& s : seen) EXPECT_EQ(s.find("\xEF\xBF\xBD"), std::string::npos) << s;

    // A sequence that never completes goes out as it stands once the tokenizer can tell.
    linux_::StreamingDetokenizer broken(tokenizer);
    broken.add(1000 + 0xE2);
    broken.add(1000 + 'a');
    // The literal is split because "a" is a hexadecimal digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(broken.finish(), "\xE2" "a");
}

}  // namespace
}  // namespace lark
