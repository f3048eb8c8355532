#pragma once
// A scripted system-audio monitor for core tests: the test feeds exact blocks (48 kHz mono float
// by default, or any layout), as the capture's thread would.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/SystemAudioSource.hpp"
#include "platform/fake/ScriptedCaptures.hpp"

namespace lark::fake {

class FakeSystemAudioSource final : public platform::SystemAudioSource {
public:
    bool monitorExists = true;
    // When set, start() fails with this message.
    std::optional<std::string> startError;
    // Runs inside start(), after the stream exists and before it is returned: what happens
    // elsewhere while the device starts.
    std::function<void()> whileStarting;

    bool available() override { return monitorExists; }
    std::unique_ptr<platform::AudioStream> start(BlockHandler onBlock) override {
        if (startError) throw platform::AudioCaptureError(*startError);
        auto stream = captures.add(std::move(onBlock));
        if (whileStarting) whileStarting();
        return stream;
    }

    // Hands float samples (channels interleaved) to the running capture as one block.
    void feed(std::span<const float> samples, unsigned sampleRate = 48000, unsigned channels = 1) {
        captures.feed(platform::SystemAudioBlock{sampleRate, channels, true,
                                                 std::as_bytes(samples)});
    }

    ScriptedCaptures<BlockHandler> captures;
};

}  // namespace lark::fake
