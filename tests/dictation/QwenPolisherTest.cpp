/*
 * Drives QwenPolisher against a fake model runtime and a fake tokenizer library, on a TestLoop
 * whose clock the tests move, so that latencies of seconds are exact and cost no waiting. A
 * request trims its input, waits for the model, sends at most 6000 characters with the task's
 * instruction, then cleans the reply and, for polishing and rewriting, appends the unsent tail.
 * The loaded model is state shared by the requests: the first one starts the load, later ones join
 * it, and an unload cancels or releases it. The fakes record loads, requests and events, which the
 * tests read afterwards. The last test repeats requests and unloads on real threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/QwenPolisher.hpp"
#include "platform/fake/FakeLanguageModelRuntime.hpp"
#include "platform/fake/FakeTokenizer.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"

using namespace lark;
using namespace lark::runtime;
using namespace std::chrono_literals;
using fake::FakeLanguageModelRuntime;
using fake::FakeTokenizerLibrary;

namespace {

// n user-perceived characters, none of them white space, many of them more than one code point:
// combining marks, emoji with modifiers, flags, joined emoji families, conjoining jamo.
std::string graphemes(std::size_t n) {
    // The clusters repeat in a fixed order, so a shorter result is a prefix of a longer one; the
    // token test relies on this when it expects graphemes(6000) as the message for 20000
    // characters. No two flags are adjacent, which keeps the cluster boundaries where the count
    // expects them.
    static const std::vector<std::string> clusters = {
        "a",
        "e\u0301",                                // e + combining acute
        "\U0001F44D\U0001F3FD",                   // thumbs up, skin tone
        "\U0001F1E9\U0001F1EA",                   // flag
        "\U0001F468\u200D\U0001F469\u200D\U0001F467",  // family (joined)
        "\u1100\u1161\u11A8",                     // conjoining jamo
        "o\u0308\u0323",                          // o + two marks
    };
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += clusters[i % clusters.size()];
    return out;
}

std::string repeat(const std::string& s, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += s;
    return out;
}

// Filled in by a spawned coroutine through a reference, so it must outlive that task.
struct Outcome {
    bool done = false;
    bool cancelled = false;
    std::string text;
    std::string error;
};

// Takes the request by value so that the coroutine owns it while suspended. Cancellation has its
// own catch, which keeps it apart from a failure: error stays empty when cancelled is set.
Task<> capture(Task<std::string> request, Outcome& out) {
    try {
        out.text = co_await std::move(request);
    } catch (const Cancelled&) {
        out.cancelled = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    // Reached after a result, a cancellation or an error, so done alone says only that the wait is
    // over.
    out.done = true;
}

// Waits for the model without sending anything. A load failure is not caught here and would leave
// the task, unlike in capture.
Task<> prewarm(QwenPolisher& polisher, Outcome& out) {
    try {
        co_await polisher.loadedContainer();
    } catch (const Cancelled&) {
        out.cancelled = true;
    }
    out.done = true;
}

struct Polisher : ::testing::Test {
    TestLoop loop;
    FakeLanguageModelRuntime runtime{loop};
    FakeTokenizerLibrary tokenizers{loop};
    const std::filesystem::path folder = "/models/Qwen3-4B-Instruct-2507-4bit";
    // Declared last because it is built from the members above; it is also destroyed before them.
    QwenPolisher polisher{loop.pool(), runtime, tokenizers, folder};

    // Drives the loop until the request ends and rethrows its failure, whereas start leaves the
    // request pending for the test to advance the clock or unload.
    std::string run(std::string text, PolisherTask task = PolisherTask::polish()) {
        return loop.run(polisher.run(std::move(text), std::move(task)));
    }
    // Dropping the returned handle does not cancel the request: many tests ignore it and still
    // expect an outcome.
    TaskHandle start(Outcome& out, std::string text = "Hello there.") {
        return spawn(loop, capture(polisher.run(std::move(text), PolisherTask::polish()), out));
    }
    void unload() { loop.run(polisher.unload()); }
};

}  // namespace

// --- what is sent --------------------------------------------------------------------------------

TEST_F(Polisher, InputOfOnlyWhiteSpaceGivesEmptyTextWithoutLoading) {
    for (const std::string input : {"", "   ", " \n\t \r\n ", "\u3000\u00A0\u2028"}) {
        EXPECT_EQ(run(input), "") << "input: [" << input << "]";
    }
    // Neither fake was touched, so the check for blank input comes before the load.
    EXPECT_TRUE(runtime.loads.empty());
    EXPECT_TRUE(tokenizers.reads.empty());
}

TEST_F(Polisher, MaxTokensFollowTheGraphemeCountOfTheTrimmedInput) {
    // The limit is half the character count, rounded down, but at least 480: 959 / 2 = 479 is
    // raised to 480, 960 / 2 is exactly 480, and 1001 / 2 gives 500. For 20000 it is 10000, so the
    // count is taken before the cut at 6000.
    const struct {
        std::size_t characters;
        int maxTokens;
    } cases[] = {{1, 480}, {959, 480}, {960, 480}, {1001, 500}, {20000, 10000}};
    for (const auto& c : cases) {
        // The fixture's runtime serves all rows, so older requests must go before the size check
        // below.
        runtime.requests.clear();
        // the surrounding white space does not count
        run(" \n" + graphemes(c.characters) + "\n\n ", PolisherTask::summary());
        ASSERT_EQ(runtime.requests.size(), 1u);
        EXPECT_EQ(runtime.requests[0].parameters.maxTokens, c.maxTokens)
            << c.characters << " characters";
        // only the first 6000 characters are sent, whatever the count
        EXPECT_EQ(runtime.requests[0].message, graphemes(std::min<std::size_t>(c.characters, 6000)))
            << c.characters << " characters";
    }
}

TEST_F(Polisher, SendsTheFixedGenerationParameters) {
    run("Hello there.");
    ASSERT_EQ(runtime.requests.size(), 1u);
    platform::GenerationParameters expected;
    // "Hello there." has 12 characters; half of that is below the floor of 480.
    expected.maxTokens = 480;
    expected.maxKVSize = 4096;
    expected.kvBits = std::nullopt;
    expected.kvGroupSize = 64;
    expected.quantizedKVStart = 0;
    expected.temperature = 0.2;
    expected.topP = 1.0;
    expected.topK = 0;
    expected.minP = 0.0;
    expected.seed = std::nullopt;
    expected.repetitionPenalty = std::nullopt;
    expected.repetitionContextSize = 20;
    expected.presencePenalty = std::nullopt;
    expected.presenceContextSize = 20;
    expected.frequencyPenalty = std::nullopt;
    expected.frequencyContextSize = 20;
    expected.prefillStepSize = 512;
    // Compares the whole struct, so a parameter not set above must keep its default.
    EXPECT_EQ(runtime.requests[0].parameters, expected);
    EXPECT_EQ(runtime.requests[0].message, "Hello there.");
}

TEST_F(Polisher, SendsTheSystemInstructionOfEachTask) {
    const struct {
        PolisherTask task;
        std::string instruction;
    } cases[] = {
        {PolisherTask::polish(),
         "You clean dictated speech into text the person can send. Keep their language. Remove "
         "fillers and self-corrections. Apply spoken formatting instructions. Do not add facts. "
         "Return only the finished text."},
        {PolisherTask::summary(),
         "Summarize the transcript in its language. Return JSON with keys summary (string), "
         "decisions (array of strings), and tasks (array of strings). Do not add facts that are "
         "not in the transcript."},
        // the rewrite instruction goes in verbatim: no trimming, no added punctuation
        {PolisherTask::rewrite("  Make it shorter\n"),
         "You revise selected text. Follow this instruction:   Make it shorter\n Return only the "
         "revised text."},
        {PolisherTask::rewrite(""),
         "You revise selected text. Follow this instruction:  Return only the revised text."},
    };
    // The rewrite text sits between two fixed spaces. An empty instruction therefore leaves both,
    // giving "instruction:  Return".
    for (const auto& c : cases) {
        runtime.requests.clear();
        run("Some text.", c.task);
        ASSERT_EQ(runtime.requests.size(), 1u);
        EXPECT_EQ(runtime.requests[0].instructions, c.instruction);
    }
}

// --- what comes back -----------------------------------------------------------------------------

TEST_F(Polisher, RemovesReasoningBlocksAndTrimsTheReply) {
    const std::string input = "  the dictated text \n";
    // Only a closed block is removed; a lone opening or closing tag stays in the text. Trimming
    // comes after the removal, so the line breaks around the two blocks before "Done." vanish as
    // well. If nothing is left, the result falls back to the trimmed input.
    const struct {
        std::string reply;
        std::string expected;
    } cases[] = {
        {"\n\n  Polished text.  \n\n", "Polished text."},
        {"<think>let me see</think>", "the dictated text"},  // nothing left: the trimmed input
        {"", "the dictated text"},
        {" \n ", "the dictated text"},
        {"<think>a</think>Between.<think>b\nc</think> After.", "Between. After."},
        {"<think>first</think>\n<think>second</think>\nDone.", "Done."},
        {"<think>no end in sight. Text", "<think>no end in sight. Text"},
        {"Text <think>open", "Text <think>open"},
        {"A</think>B", "A</think>B"},
    };
    for (const auto& c : cases) {
        runtime.replies.push_back({c.reply, false});
        EXPECT_EQ(run(input), c.expected) << "reply: [" << c.reply << "]";
    }
}

TEST_F(Polisher, AReplyStoppedAtTheTokenLimitIsAFailure) {
    for (const auto& task : {PolisherTask::polish(), PolisherTask::summary(),
                             PolisherTask::rewrite("Shorten.")}) {
        // The flag marks a reply that hit the token limit. It must throw although text is present,
        // since partial text would pass for a finished result.
        runtime.replies.push_back({"A reply that was cut", true});
        EXPECT_THROW(run("Some text.", task), QwenPolisher::ReplyCutOff);
    }
}

TEST_F(Polisher, GenerationErrorsPassUnchangedAndKeepTheModel) {
    // Throws from the generation step, after the load has succeeded.
    runtime.responder = [](const platform::ConversationRequest&) -> platform::Reply {
        throw std::runtime_error("out of memory");
    };
    try {
        run("Some text.");
        FAIL() << "expected the runtime's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "out of memory");
    }
    runtime.responder = [](const platform::ConversationRequest&) {
        return platform::Reply{"fine", false};
    };
    EXPECT_EQ(run("Some text."), "fine");
    // Still one load: a failed generation does not discard the model.
    EXPECT_EQ(runtime.loads.size(), 1u);
}

// --- the cut at 6000 characters ------------------------------------------------------------------

TEST_F(Polisher, PolishingAndRewritingKeepTheTextBeyondTheCut) {
    // 7-character words: the 6000th character is the first letter of word 858, so the cut moves
    // back to that word's start instead of splitting it.
    const std::string input = repeat("abcdef ", 1000) + "end.";
    // 857 words of 7 characters fill indexes 0 to 5998, and index 5999 starts word 858. Dropping
    // the space at 5998 leaves 5998 characters to send.
    const std::string sent = input.substr(0, 5998);     // 857 words, without the last space
    const std::string tail = input.substr(5999);        // from word 858 on
    for (const auto& task : {PolisherTask::polish(), PolisherTask::rewrite("Improve it.")}) {
        runtime.requests.clear();
        runtime.replies.push_back({"<think>x</think> Polished start. \n", false});
        // The cleaned reply and the tail are joined by one space, which replaces the one dropped
        // at the cut.
        EXPECT_EQ(run(input, task), "Polished start. " + tail);
        ASSERT_EQ(runtime.requests.size(), 1u);
        EXPECT_EQ(runtime.requests[0].message, sent);
        EXPECT_EQ(runtime.requests[0].parameters.maxTokens, 3502);  // 7004 characters / 2
    }
}

TEST_F(Polisher, AnEmptyReplyToALongTextGivesTheWholeText) {
    const std::string input = repeat("abcdef ", 1000) + "end.";
    runtime.replies.push_back({"<think>only this</think>", false});
    // The fallback is the part that was sent, with the tail joined on as usual. The input has a
    // single space at the cut, so the result equals it exactly.
    EXPECT_EQ(run(input), input);
}

TEST_F(Polisher, MeetingNotesSummariseTheFirst6000CharactersOnly) {
    const std::string input = repeat("abcdef ", 1000) + "end.";
    runtime.replies.push_back({"{\"summary\":\"s\",\"decisions\":[],\"tasks\":[]}", false});
    EXPECT_EQ(run(input, PolisherTask::summary()),
              "{\"summary\":\"s\",\"decisions\":[],\"tasks\":[]}");
    ASSERT_EQ(runtime.requests.size(), 1u);
    // Here the cut stays at 6000 and splits word 858 after its "a". No tail is appended to the
    // reply, since text after the object would spoil the JSON.
    EXPECT_EQ(runtime.requests[0].message, input.substr(0, 6000));
}

TEST_F(Polisher, ACutBetweenWordsLosesNothing) {
    // "abcde " is 6 characters: the cut falls right after a space.
    const std::string input = repeat("abcde ", 1001) + "end.";
    runtime.replies.push_back({"Polished.", false});
    // 1000 words fill the 6000 characters exactly, so the cut need not move back. The tail is word
    // 1001 plus "end.", and the space before it is trimmed from the message and put back by the
    // join.
    EXPECT_EQ(run(input), "Polished. abcde end.");
    EXPECT_EQ(runtime.requests[0].message, input.substr(0, 5999));
}

// --- loading -------------------------------------------------------------------------------------

TEST_F(Polisher, ConcurrentRequestsAndThePrewarmShareOneLoad) {
    runtime.loadLatency = 5s;
    Outcome warm, a, b;
    spawn(loop, prewarm(polisher, warm));
    loop.advance(1s);
    // Both requests arrive one second into the load and must end with it at 5 s, not 5 s after
    // their own start.
    start(a, "first");
    start(b, "second");
    loop.advance(4s);
    EXPECT_TRUE(warm.done && a.done && b.done);
    EXPECT_EQ(a.text, "first");
    EXPECT_EQ(b.text, "second");
    EXPECT_EQ(runtime.loads, std::vector<std::filesystem::path>{folder});
    // the loaded model serves later requests at once
    EXPECT_EQ(run("third"), "third");
    EXPECT_EQ(runtime.loads.size(), 1u);
    // The clock has not moved since the load ended, so the third request did not wait.
    EXPECT_EQ(loop.elapsed(), 5s);
}

TEST_F(Polisher, AnUnloadDuringTheLoadCancelsTheWaitersAndTheNextRequestLoadsAfresh) {
    runtime.loadLatency = 5s;
    Outcome a, b;
    start(a);
    start(b);
    loop.advance(2s);
    unload();
    EXPECT_TRUE(a.done && a.cancelled);
    EXPECT_TRUE(b.done && b.cancelled);
    EXPECT_EQ(loop.elapsed(), 2s);  // the load was stopped at once
    // The runtime's load itself was cancelled, not merely abandoned by its waiters.
    EXPECT_EQ(runtime.events.back(), "load cancelled");

    EXPECT_EQ(run("again"), "again");
    // The cancelled attempt counts as a load too, hence two.
    EXPECT_EQ(runtime.loads.size(), 2u);
}

TEST_F(Polisher, AModelLoadedDespiteAnUnloadIsDroppedAndItsWaitersCancelled) {
    runtime.loadLatency = 5s;
    // Models a load that cannot be interrupted: it runs its full 5 s and yields a container nobody
    // may use any more.
    runtime.loadsIgnoreCancellation = true;
    Outcome a;
    start(a);
    loop.advance(2s);
    unload();
    EXPECT_FALSE(a.done);  // the waiter ends only once the job has ended
    loop.advance(3s);
    EXPECT_TRUE(a.done && a.cancelled);
    // The late container must be released here, or the model would stay in memory after the
    // unload.
    EXPECT_EQ(runtime.liveContainers(), 0u);

    runtime.loadsIgnoreCancellation = false;
    EXPECT_EQ(run("again"), "again");
    EXPECT_EQ(runtime.loads.size(), 2u);
}

TEST_F(Polisher, AFailedLoadFailsItsWaitersAndIsRetriedByTheNextRequest) {
    runtime.loadLatency = 1s;
    // Affects one load only, so the retry below succeeds without a reset.
    runtime.failNextLoad("The model files are damaged.");
    Outcome a, b;
    start(a);
    start(b);
    loop.advance(1s);
    EXPECT_EQ(a.error, "The model files are damaged.");
    EXPECT_EQ(b.error, "The model files are damaged.");
    EXPECT_EQ(run("retry"), "retry");
    // One failed attempt shared by both waiters, then one for the retry. A kept failure would have
    // made the retry fail without a second load.
    EXPECT_EQ(runtime.loads.size(), 2u);
}

TEST_F(Polisher, AFailedPrewarmThatNobodyAwaitsIsStillRetried) {
    runtime.loadLatency = 5s;
    runtime.failNextLoad("The model files are damaged.");
    Outcome warm;
    auto handle = spawn(loop, prewarm(polisher, warm));
    loop.advance(1s);
    // Cancels the only waiter at 1 s, while the load goes on and fails at 5 s with nobody to
    // receive the error. The next request must start a new load instead of being handed that old
    // failure.
    handle.cancel();  // the dictation finished before the model was there
    loop.advance(4s);
    EXPECT_TRUE(warm.cancelled);
    EXPECT_EQ(run("polish me"), "polish me");
    EXPECT_EQ(runtime.loads.size(), 2u);
}

TEST_F(Polisher, ACancelledWaiterLeavesTheLoadToTheNextRequest) {
    runtime.loadLatency = 5s;
    Outcome warm;
    auto handle = spawn(loop, prewarm(polisher, warm));
    loop.advance(1s);
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(warm.done && warm.cancelled);  // at once, not when the load ends
    EXPECT_EQ(loop.elapsed(), 1s);
    loop.advance(4s);
    EXPECT_EQ(run("polish me"), "polish me");
    // The cancel ended the wait but not the load, which finished at 5 s and served the next
    // request.
    EXPECT_EQ(runtime.loads.size(), 1u);
    EXPECT_EQ(loop.elapsed(), 5s);
}

TEST_F(Polisher, ACallersDeadlineEndsARequestWaitingForASlowLoad) {
    runtime.loadLatency = 200s;
    // Kept in a named variable because the coroutine reads its captures from the lambda object,
    // which must live until the request ends.
    auto request = [&]() -> Task<std::string> {
        co_return co_await withDeadline(loop, 90s, polisher.run("text", PolisherTask::polish()));
    };
    EXPECT_THROW(loop.run(request()), TimedOut);
    EXPECT_EQ(loop.elapsed(), 90s);
    // The deadline ended only the caller's wait; the 200 s load would otherwise still be pending.
    unload();  // ends the load still in flight
    loop.runUntilIdle();
    EXPECT_EQ(runtime.events.back(), "load cancelled");
}

TEST_F(Polisher, AnUnloadDuringGenerationLetsTheReplyComeBack) {
    runtime.replyLatency = 3s;
    Outcome a;
    start(a, "keep me");
    loop.advance(1s);
    // Makes sure that the load is over and the reply is being generated; an unload during the load
    // would cancel the request instead.
    ASSERT_EQ(runtime.events.back(), "respond");
    unload();
    loop.advance(2s);
    EXPECT_TRUE(a.done);
    EXPECT_EQ(a.text, "keep me");
    // The running request keeps its container alive past the unload, so the memory is freed when
    // the reply ends and the next request has to load again.
    EXPECT_EQ(runtime.liveContainers(), 0u);  // released once the reply was complete

    runtime.replyLatency = 0s;
    EXPECT_EQ(run("next"), "next");
    EXPECT_EQ(runtime.loads.size(), 2u);
}

// --- the tokenizer -------------------------------------------------------------------------------

TEST_F(Polisher, TheRuntimeReadsTheTokenizerThroughTheLibraryInStrictMode) {
    run("text");
    EXPECT_EQ(tokenizers.reads, (std::vector<FakeTokenizerLibrary::Read>{{folder, true}}));
    ASSERT_EQ(runtime.tokenizers.size(), 1u);
    // The runtime must receive the polisher's bridge, and the bridge must wrap the very tokenizer
    // the library made, not a second one.
    auto* bridge = dynamic_cast<TokenizerBridge*>(runtime.tokenizers[0].get());
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->upstream, tokenizers.made.at(0));
}

TEST_F(Polisher, ATokenizerFailureIsTheLoadsFailure) {
    tokenizers.failure = std::make_exception_ptr(std::runtime_error("tokenizer.json is missing"));
    Outcome a;
    start(a);
    loop.runUntilIdle();
    EXPECT_EQ(a.error, "tokenizer.json is missing");
    // Unlike failNextLoad, this failure stays set until it is cleared.
    tokenizers.failure = nullptr;
    EXPECT_EQ(run("retry"), "retry");
}

TEST(TokenizerBridge, ForwardsEveryOperationWithItsFlags) {
    auto upstream = std::make_shared<fake::FakeTokenizer>();
    upstream->bos = "<|im_start|>";
    const TokenizerBridge bridge(upstream);
    const std::vector<nlohmann::json> messages = {{{"role", "user"}, {"content", "hello world"}}};

    EXPECT_EQ(bridge.encode("hello world", true), upstream->encode("hello world", true));
    EXPECT_EQ(bridge.encode("hello world", false), upstream->encode("hello world", false));
    // Ids 1 and 2 are the start and end markers here and 4 is "hello"; passing true leaves the
    // markers out.
    EXPECT_EQ(bridge.decode({1, 4, 2}, true), "hello");
    EXPECT_EQ(bridge.decode({1, 4, 2}, false), "<|im_start|> hello <|im_end|>");
    EXPECT_EQ(bridge.tokenId("world"), 5);
    EXPECT_EQ(bridge.tokenId("nope"), std::nullopt);
    EXPECT_EQ(bridge.token(4), "hello");
    EXPECT_EQ(bridge.token(99), std::nullopt);
    EXPECT_EQ(bridge.bosToken(), "<|im_start|>");
    EXPECT_EQ(bridge.eosToken(), "<|im_end|>");
    EXPECT_EQ(bridge.unknownToken(), "<unk>");
    EXPECT_EQ(bridge.applyChatTemplate(messages, std::nullopt, nlohmann::json{{"k", 1}}),
              upstream->applyChatTemplate(messages, std::nullopt, nlohmann::json{{"k", 1}}));
    // encode and applyChatTemplate appear twice because the test also calls upstream directly for
    // the expected value. The other recorded calls appear once, which shows that the bridge
    // forwards each without repeating it.
    EXPECT_EQ(upstream->calls,
              (std::vector<std::string>{
                  "encode hello world true", "encode hello world true",
                  "encode hello world false", "encode hello world false", "decode 1 4 2 true",
                  "decode 1 4 2 false", "tokenId world", "tokenId nope", "token 4", "token 99",
                  "applyChatTemplate 1 context", "applyChatTemplate 1 context"}));
}

TEST(TokenizerBridge, TurnsOnlyTheMissingChatTemplateErrorIntoTheRuntimes) {
    auto upstream = std::make_shared<fake::FakeTokenizer>();
    const TokenizerBridge bridge(upstream);
    const std::vector<nlohmann::json> messages = {{{"role", "user"}, {"content", "hello"}}};

    upstream->hasChatTemplate = false;
    try {
        bridge.applyChatTemplate(messages, std::nullopt, std::nullopt);
        FAIL() << "expected the runtime's missing-chat-template error";
    } catch (const platform::LanguageModelTokenizer::MissingChatTemplate& e) {
        EXPECT_STREQ(e.what(), "This tokenizer has no chat template.");
    }

    // Restored so that the template error is the only failure left; it must come through with its
    // own type.
    upstream->hasChatTemplate = true;
    upstream->templateError = std::make_exception_ptr(std::invalid_argument("bad template"));
    EXPECT_THROW(bridge.applyChatTemplate(messages, std::nullopt, std::nullopt),
                 std::invalid_argument);
}

// --- on a real worker pool -----------------------------------------------------------------------

TEST(PolisherOnThreads, RequestsAndUnloadsInterleavedEndCleanly) {
    TestLoop loop;
    FakeLanguageModelRuntime runtime{loop};
    FakeTokenizerLibrary tokenizers{loop};
    // Held by pointer so that it can be ended before the polisher. By declaration order alone the
    // polisher would be destroyed first, with workers possibly still running its jobs.
    auto pool = std::make_unique<ThreadPool>(4);
    QwenPolisher polisher{*pool, runtime, tokenizers, "/models/Qwen3-4B-Instruct-2507-4bit"};

    int unloads = 0;
    // Stays in scope for the whole test because the spawned coroutines use its captures.
    auto unloadNow = [&]() -> Task<> {
        co_await polisher.unload();
        ++unloads;
    };
    // waves of requests with an unload among them, which lands at some point of the load
    int answered = 0;
    for (int wave = 0; wave < 20; ++wave) {
        // Sized once and not grown, since the running tasks hold references to its elements; the
        // wait below ends before the vector does.
        std::vector<Outcome> outcomes(8);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            spawn(loop, capture(polisher.run("text " + std::to_string(i), PolisherTask::polish()),
                                outcomes[i]));
            // Moves the unload through the wave: in wave 10 it follows request 2, as 10 % 8 = 2.
            if (i == static_cast<std::size_t>(wave % 8)) spawn(loop, unloadNow());
        }
        ASSERT_TRUE(loop.runUntil([&] {
            return unloads == wave + 1 &&
                   std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.done; });
        }));
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            // A request may be answered or cancelled, depending on the timing, but it must not
            // fail, and an answer must belong to its own request.
            EXPECT_TRUE(outcomes[i].error.empty()) << outcomes[i].error;
            if (!outcomes[i].cancelled) {
                EXPECT_EQ(outcomes[i].text, "text " + std::to_string(i));
                ++answered;
            }
        }
    }
    // Guards against a run in which every request was cancelled and no text was ever compared.
    EXPECT_GT(answered, 0);
    spawn(loop, unloadNow());
    // Twenty waves made one unload each; this last one releases whatever model the final wave left
    // loaded.
    ASSERT_TRUE(loop.runUntil([&] { return unloads == 21; }));
    pool.reset();  // lets the last steps of the jobs end, while the polisher is still there
    loop.runUntilIdle();
    EXPECT_EQ(runtime.liveContainers(), 0u);
}
