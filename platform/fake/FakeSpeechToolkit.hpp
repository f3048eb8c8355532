#pragma once
// A scripted speech toolkit for core tests. It answers the Parakeet presence check as the test
// sets it; it prepares diarisers and diarises recordings after a latency on the virtual clock
// (when a clock is given), failing on demand and ending with Cancelled when its task is
// cancelled; every diariser returns the scripted timeline. Offline-switch changes, preparations
// and processed recordings are recorded in order. Records are written under a lock, so a test
// may drive it from a real worker pool; read them once the work has ended.

#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SpeechToolkit.hpp"
#include "runtime/Clock.hpp"

namespace lark::fake {

class FakeSpeechToolkit final : public platform::SpeechToolkit {
public:
    // Without a clock every latency is ignored.
    FakeSpeechToolkit() = default;
    explicit FakeSpeechToolkit(runtime::Clock& clock) : clock_(&clock) {}

    bool parakeetPresent = false;
    std::vector<std::filesystem::path> parakeetChecks;

    runtime::Duration prepareLatency{};
    runtime::Duration processLatency{};
    // The next preparations / recordings fail with these errors, one each, in order (after the
    // latency).
    std::deque<std::exception_ptr> prepareFailures;
    std::deque<std::exception_ptr> processFailures;
    void failNextPrepare(const std::string& message);
    void failNextProcess(const std::string& message);
    // What every diariser finds; or, when `diarizer` is set, what that one finds (after the
    // latency and the scripted failures).
    platform::DiarizationTimeline timeline;
    std::shared_ptr<platform::SpeakerDiarizer> diarizer;

    // Every setOffline, in order, and whether the switch is on now (off until first set).
    std::vector<bool> offlineSettings;
    bool offline() const;
    // What happened: "prepare", "prepared", "prepare failed", "prepare cancelled", "process",
    // "processed", "process failed", "process cancelled".
    std::vector<std::string> events;
    std::vector<platform::DiarizerModelRequest> prepareRequests;
    // Whether the switch was on as each preparation began.
    std::vector<bool> offlineAtPrepare;
    // The length and rate of every recording handed to a diariser.
    struct Recording {
        std::size_t samples = 0;
        int sampleRate = 0;
        bool operator==(const Recording&) const = default;
    };
    std::vector<Recording> processed;
    std::vector<float> lastRecording;  // the samples of the latest one
    platform::SourceLevels lastLevels;  // and the levels of its sources

    bool parakeetModelExists(const std::filesystem::path& folder) override;
    void setOffline(bool offline) override;
    runtime::Task<std::shared_ptr<platform::SpeakerDiarizer>> prepareDiarizer(
        platform::DiarizerModelRequest request) override;

    std::vector<std::string> eventsSoFar() const;

private:
    class Diarizer;
    runtime::Task<platform::DiarizationTimeline> process(std::vector<float> samples,
                                                         int sampleRate,
                                                         platform::SourceLevels levels);
    // Waits d; a cancellation ends it with Cancelled after recording `cancelledEvent`.
    runtime::Task<> delay(runtime::Duration d, const char* cancelledEvent);
    // Records `failedEvent` and returns the next failure of `failures`, if any.
    std::exception_ptr nextFailure(std::deque<std::exception_ptr>& failures,
                                   const char* failedEvent);
    void record(std::string event);

    runtime::Clock* clock_ = nullptr;
    mutable std::mutex mutex_;
};

}  // namespace lark::fake
