#pragma once
// The microphone: capture of the default input device, converted to the system's samples
// (16 kHz, mono, 32-bit float) and delivered block by block from the capture's own thread.

#include <functional>
#include <memory>
#include <span>

#include "platform/AudioStream.hpp"

namespace lark::platform {

class AudioInput {
public:
    // One converted block, about 0.15 s of the microphone's sound (it may be empty). Called on
    // the capture's thread, one block at a time.
    using BlockHandler = std::function<void(std::span<const float> samples)>;

    virtual ~AudioInput() = default;

    // Whether a sound server answers (the microphone authorisation counts as granted exactly
    // then).
    virtual bool available() = 0;

    // Starts capturing the default microphone into `onBlock`; every capture has its own
    // converter. Throws AudioCaptureError when no sound server answers, there is no microphone
    // or the recording is refused; nothing runs then.
    virtual std::unique_ptr<AudioStream> start(BlockHandler onBlock) = 0;
};

}  // namespace lark::platform
