#pragma once
// A scripted language-model runtime for core tests: loads and replies take time on the virtual
// clock and end promptly with Cancelled when their task is cancelled; loads fail on demand;
// replies come from a script, else from a responder (by default the message echoed back). Every
// load, every request and what became of it is recorded, in order. The records are written under
// a lock, so a test may drive it from a real worker pool; read them once the work has ended.

#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LanguageModelRuntime.hpp"
#include "runtime/Clock.hpp"

namespace lark::fake {

class FakeLanguageModelRuntime final : public platform::LanguageModelRuntime {
public:
    explicit FakeLanguageModelRuntime(runtime::Clock& clock) : clock_(clock) {}

    runtime::Duration loadLatency{};
    runtime::Duration replyLatency{};
    // Loads run to their end and hand out their container even when cancelled (a runtime that
    // cannot stop a load half-way), for the callers' side of that race.
    bool loadsIgnoreCancellation = false;
    // The next loads fail with these errors, one each, in order (after their latency).
    std::deque<std::exception_ptr> loadFailures;
    // The next replies, in order; when none is left the responder answers (it may throw).
    std::deque<platform::Reply> replies;
    std::function<platform::Reply(const platform::ConversationRequest&)> responder =
        [](const platform::ConversationRequest& r) { return platform::Reply{r.message, false}; };

    void failNextLoad(const std::string& message);

    // What happened: "load <folder>", "loaded", "load failed", "load cancelled", "respond",
    // "replied", "respond failed", "respond cancelled".
    std::vector<std::string> events;
    std::vector<std::filesystem::path> loads;
    std::vector<platform::ConversationRequest> requests;
    // The tokenizer that each successful load obtained from its loader.
    std::vector<std::shared_ptr<platform::LanguageModelTokenizer>> tokenizers;
    // Every container handed out; expired once nobody holds it any more.
    std::vector<std::weak_ptr<platform::ModelContainer>> containers;

    std::size_t liveContainers() const;

    runtime::Task<std::shared_ptr<platform::ModelContainer>> loadContainer(
        std::filesystem::path folder, platform::TokenizerLoader& loader) override;

private:
    class Container;
    runtime::Task<platform::Reply> respond(platform::ConversationRequest request);
    runtime::Task<> pause(runtime::Duration d);
    // Waits d; a cancellation ends it with Cancelled after recording `cancelledEvent`.
    runtime::Task<> delay(runtime::Duration d, bool ignoreCancellation, const char* cancelledEvent);
    void record(std::string event);

    runtime::Clock& clock_;
    mutable std::mutex mutex_;
};

}  // namespace lark::fake
