#pragma once
// A scripted microphone for core tests: the test feeds exact blocks of 16 kHz samples, as the
// capture thread would, and sees every capture that was started.

#include <optional>
#include <span>
#include <string>

#include "platform/AudioInput.hpp"
#include "platform/fake/ScriptedCaptures.hpp"

namespace lark::fake {

class FakeAudioInput final : public platform::AudioInput {
public:
    bool serverAnswers = true;
    // When set, start() fails with this message.
    std::optional<std::string> startError;

    bool available() override { return serverAnswers; }
    std::unique_ptr<platform::AudioStream> start(BlockHandler onBlock) override {
        if (startError) throw platform::AudioCaptureError(*startError);
        return captures.add(std::move(onBlock));
    }

    // Hands one block to the running capture (thread-safe); nothing when none runs.
    void feed(std::span<const float> block) { captures.feed(block); }

    ScriptedCaptures<BlockHandler> captures;
};

}  // namespace lark::fake
