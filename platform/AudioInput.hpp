#pragma once
// The microphone: capture of the default input device, converted to the system's samples
// (16 kHz, mono, 32-bit float) and delivered block by block from the capture's own thread.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/AudioStream.hpp"

namespace lark::platform {

class AudioInput {
public:
    // One converted block, about 0.15 s of the microphone's sound (it may be empty). Called on
    // the capture's thread, one block at a time.
    using BlockHandler = std::function<void(std::span<const float> samples)>;
    // Why a running capture ended by itself (the sound server went away, the microphone was
    // removed). Called at most once, on the capture's thread, after the last block; it must not
    // stop the capture itself.
    using FailureHandler = std::function<void(const std::string& reason)>;

    virtual ~AudioInput() = default;

    // Whether a sound server answers (the microphone authorisation counts as granted exactly
    // then). Answers at once, from what is known of the server.
    virtual bool available() = 0;

    // Starts capturing the default microphone into `onBlock`; every capture has its own
    // converter. Returns without waiting for the sound server: throws AudioCaptureError when it
    // is known that no sound server answers or there is no microphone (nothing runs then); a
    // capture that cannot start after all, or that fails later, reports through `onFailure`.
    // The capture stays on the microphone it started with.
    virtual std::unique_ptr<AudioStream> start(BlockHandler onBlock, FailureHandler onFailure) = 0;
};

}  // namespace lark::platform
