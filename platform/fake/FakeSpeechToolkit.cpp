/*
 * Prepares diarizers and runs recordings through them by script: record the request, wait out the
 * latency, take a scripted failure if one is queued, then produce the result. Diarizers pass their
 * work back to the toolkit, so they share its script and records. mutex_ guards these and is
 * released before each co_await, because the coroutine may resume on another thread.
 */
#include "platform/fake/FakeSpeechToolkit.hpp"

#include <stdexcept>
#include <utility>

namespace lark::fake {

// Refers to the toolkit without owning it, so the toolkit must outlive each diarizer.
class FakeSpeechToolkit::Diarizer final : public platform::SpeakerDiarizer {
public:
    explicit Diarizer(FakeSpeechToolkit& toolkit) : toolkit_(toolkit) {}
    runtime::Task<platform::DiarizationTimeline> process(std::vector<float> samples, int sampleRate,
                                                         platform::SourceLevels levels) override {
        return toolkit_.process(std::move(samples), sampleRate, std::move(levels));
    }

private:
    FakeSpeechToolkit& toolkit_;
};

void FakeSpeechToolkit::record(std::string event) {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
}

// Returns a copy made under the lock, so it can be called while work is still running.
std::vector<std::string> FakeSpeechToolkit::eventsSoFar() const {
    std::lock_guard lock(mutex_);
    return events;
}

void FakeSpeechToolkit::failNextPrepare(const std::string& message) {
    std::lock_guard lock(mutex_);
    prepareFailures.push_back(std::make_exception_ptr(std::runtime_error(message)));
}

void FakeSpeechToolkit::failNextProcess(const std::string& message) {
    std::lock_guard lock(mutex_);
    processFailures.push_back(std::make_exception_ptr(std::runtime_error(message)));
}

bool FakeSpeechToolkit::offline() const {
    std::lock_guard lock(mutex_);
    // The latest setting counts: after true, then false, the switch is off; with no setting yet it
    // is off as well.
    return !offlineSettings.empty() && offlineSettings.back();
}

bool FakeSpeechToolkit::parakeetModelExists(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    parakeetChecks.push_back(folder);
    return parakeetPresent;
}

void FakeSpeechToolkit::setOffline(bool isOffline) {
    std::lock_guard lock(mutex_);
    offlineSettings.push_back(isOffline);
}

runtime::Task<> FakeSpeechToolkit::delay(runtime::Duration d, const char* cancelledEvent) {
    bool cancelled = false;
    try {
        if (clock_) {
            co_await clock_->sleep(d);
        } else {
            // Without a clock there is no wait, but a cancelled task still ends here and is
            // recorded.
            co_await runtime::throwIfCancelled();
        }
    } catch (const runtime::Cancelled&) {
        cancelled = true;
    }
    if (cancelled) {
        record(cancelledEvent);
        throw runtime::Cancelled{};
    }
}

std::exception_ptr FakeSpeechToolkit::nextFailure(std::deque<std::exception_ptr>& failures,
                                                  const char* failedEvent) {
    // The failure is removed and its event added under one lock, so two concurrent calls can't
    // take the same failure. A null result means none was queued and nothing was recorded.
    std::lock_guard lock(mutex_);
    if (failures.empty()) return nullptr;
    auto failure = failures.front();
    failures.pop_front();
    events.push_back(failedEvent);
    return failure;
}

runtime::Task<std::shared_ptr<platform::SpeakerDiarizer>> FakeSpeechToolkit::prepareDiarizer(
    platform::DiarizerModelRequest request) {
    {
        std::lock_guard lock(mutex_);
        events.push_back("prepare");
        // Read directly, not through offline(), which would lock the already held mutex_ again.
        offlineAtPrepare.push_back(!offlineSettings.empty() && offlineSettings.back());
        prepareRequests.push_back(std::move(request));
    }
    // Failures are taken after the wait, so a cancelled preparation leaves the queue untouched for
    // the next one.
    co_await delay(prepareLatency, "prepare cancelled");
    if (auto failure = nextFailure(prepareFailures, "prepare failed")) {
        std::rethrow_exception(failure);
    }
    record("prepared");
    co_return std::make_shared<Diarizer>(*this);
}

runtime::Task<platform::DiarizationTimeline> FakeSpeechToolkit::process(
    std::vector<float> samples, int sampleRate, platform::SourceLevels levels) {
    std::shared_ptr<platform::SpeakerDiarizer> real;
    {
        std::lock_guard lock(mutex_);
        events.push_back("process");
        processed.push_back({samples.size(), sampleRate});
        // Copied, since the samples may be moved to the real diarizer below.
        lastRecording = samples;
        lastLevels = levels;
        // Fixed for this call here; replacing diarizer during the latency affects later recordings
        // only, and the shared pointer keeps this one alive.
        real = diarizer;
    }
    co_await delay(processLatency, "process cancelled");
    if (auto failure = nextFailure(processFailures, "process failed")) {
        std::rethrow_exception(failure);
    }
    std::optional<platform::DiarizationTimeline> found;
    // Awaited without the lock. If it throws, the exception reaches the caller and "processed" is
    // not recorded.
    if (real) found = co_await real->process(std::move(samples), sampleRate, std::move(levels));
    std::lock_guard lock(mutex_);
    events.push_back("processed");
    // The scripted timeline is copied under the lock, so it can serve any number of recordings; a
    // real result is moved out.
    co_return found ? std::move(*found) : timeline;
}

}  // namespace lark::fake
