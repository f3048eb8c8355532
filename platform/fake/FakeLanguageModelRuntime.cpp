/*
 * Plays a scripted language model: loads and replies wait out a latency on the given clock, then
 * succeed or fail as the test arranged. A load passes through delay, then the scripted failures,
 * then the caller's tokenizer loader, and ends in a container that sends its requests back to
 * respond. Records and script queues share mutex_, which is released before each co_await, since a
 * coroutine may resume on another thread than the one that locked it.
 */
#include "platform/fake/FakeLanguageModelRuntime.hpp"

#include <stdexcept>

namespace lark::fake {

// Holds no state but a reference to the runtime, so containers share one script and one record;
// the runtime must outlive them.
class FakeLanguageModelRuntime::Container final : public platform::ModelContainer {
public:
    explicit Container(FakeLanguageModelRuntime& runtime) : runtime_(runtime) {}
    runtime::Task<platform::Reply> respond(platform::ConversationRequest request) override {
        return runtime_.respond(std::move(request));
    }

private:
    FakeLanguageModelRuntime& runtime_;
};

void FakeLanguageModelRuntime::record(std::string event) {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
}

void FakeLanguageModelRuntime::failNextLoad(const std::string& message) {
    std::lock_guard lock(mutex_);
    loadFailures.push_back(std::make_exception_ptr(std::runtime_error(message)));
}

std::size_t FakeLanguageModelRuntime::liveContainers() const {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    for (const auto& c : containers) live += c.expired() ? 0 : 1;
    return live;
}

runtime::Task<std::shared_ptr<platform::ModelContainer>> FakeLanguageModelRuntime::loadContainer(
    std::filesystem::path folder, platform::TokenizerLoader& loader) {
    {
        std::lock_guard lock(mutex_);
        events.push_back("load " + folder.string());
        loads.push_back(folder);
    }
    // The scripted failure is taken after this wait, so a load cancelled here leaves it in place:
    // after one failNextLoad, a cancelled load and a second load record "load cancelled" and then
    // "load failed".
    co_await delay(loadLatency, loadsIgnoreCancellation, "load cancelled");
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        if (!loadFailures.empty()) {
            failure = loadFailures.front();
            loadFailures.pop_front();
            events.push_back("load failed");
        }
    }
    // Thrown before the loader is asked, so a scripted failure obtains no tokenizer.
    if (failure) std::rethrow_exception(failure);
    std::shared_ptr<platform::LanguageModelTokenizer> tokenizer;
    std::exception_ptr tokenizerError;
    try {
        tokenizer = co_await loader.load(folder);
    } catch (...) {
        // Whatever the loader throws is kept, recorded as "load failed" and passed on unchanged.
        tokenizerError = std::current_exception();
    }
    if (tokenizerError) {
        record("load failed");
        std::rethrow_exception(tokenizerError);
    }
    auto container = std::make_shared<Container>(*this);
    {
        std::lock_guard lock(mutex_);
        tokenizers.push_back(tokenizer);
        containers.push_back(container);
        events.push_back("loaded");
    }
    co_return container;
}

runtime::Task<> FakeLanguageModelRuntime::pause(runtime::Duration d) { co_await clock_.sleep(d); }

runtime::Task<> FakeLanguageModelRuntime::delay(runtime::Duration d, bool ignoreCancellation,
                                                const char* cancelledEvent) {
    bool cancelled = false;
    try {
        if (ignoreCancellation) {
            // The shield keeps the caller's cancellation from reaching the sleep, so the full
            // latency passes.
            co_await runtime::shielded(pause(d));
        } else {
            co_await clock_.sleep(d);
        }
    } catch (const runtime::Cancelled&) {
        cancelled = true;
    }
    if (cancelled) {
        record(cancelledEvent);
        throw runtime::Cancelled{};
    }
}

runtime::Task<platform::Reply> FakeLanguageModelRuntime::respond(
    platform::ConversationRequest request) {
    {
        std::lock_guard lock(mutex_);
        events.push_back("respond");
        requests.push_back(request);
    }
    co_await delay(replyLatency, false, "respond cancelled");
    platform::Reply reply;
    // Held while the reply is chosen, so concurrent requests take different scripted replies. The
    // responder also runs under it and must not call members that lock mutex_, such as
    // liveContainers().
    std::unique_lock lock(mutex_);
    if (!replies.empty()) {
        reply = std::move(replies.front());
        replies.pop_front();
    } else {
        try {
            reply = responder(request);
        } catch (...) {
            events.push_back("respond failed");
            throw;
        }
    }
    events.push_back("replied");
    lock.unlock();
    co_return reply;
}

}  // namespace lark::fake
