#pragma once
// A scripted microphone for core tests: the test feeds exact blocks of 16 kHz samples, as the
// capture thread would, and sees every capture that was started.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/AudioInput.hpp"
#include "platform/fake/ScriptedCaptures.hpp"

namespace lark::fake {

class FakeAudioInput final : public platform::AudioInput {
public:
    bool serverAnswers = true;
    // When set, start() fails with this message.
    std::optional<std::string> startError;

    bool available() override { return serverAnswers; }
    std::unique_ptr<platform::AudioStream> start(BlockHandler onBlock,
                                                 FailureHandler onFailure) override {
        if (startError) throw platform::AudioCaptureError(*startError);
        std::lock_guard guard(failureMutex_);
        onFailure_ = std::move(onFailure);
        return captures.add(std::move(onBlock));
    }

    // Hands one block to the running capture (thread-safe); nothing when none runs.
    void feed(std::span<const float> block) { captures.feed(block); }

    // The latest capture ends by itself, as when the microphone is unplugged (from the test's
    // thread, as the capture's thread would).
    void fail(const std::string& reason) {
        FailureHandler handler;
        {
            std::lock_guard guard(failureMutex_);
            handler = std::exchange(onFailure_, nullptr);
        }
        if (handler) handler(reason);
    }

    ScriptedCaptures<BlockHandler> captures;

private:
    std::mutex failureMutex_;
    FailureHandler onFailure_;
};

}  // namespace lark::fake
