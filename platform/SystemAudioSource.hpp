#pragma once
// The computer's own sound output, for meetings: the monitor of the default output device,
// requested at 48 kHz mono. Blocks arrive as the device delivers them, on the capture's own
// thread, in the device's sample layout; the core reduces them to 16 kHz mono.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "platform/AudioStream.hpp"

namespace lark::platform {

// One block of captured sound: `bytes` holds the frames, channels interleaved (sample c of frame i
// at index i * channels + c), as 32-bit floats when `isFloat` is set.
struct SystemAudioBlock {
    unsigned sampleRate = 0;
    unsigned channels = 0;
    bool isFloat = false;
    std::span<const std::byte> bytes;
};

class SystemAudioSource {
public:
    using BlockHandler = std::function<void(const SystemAudioBlock& block)>;

    virtual ~SystemAudioSource() = default;

    // Whether the default output device has a monitor to capture (the screen-recording
    // permission counts as granted exactly then).
    virtual bool available() = 0;

    // Starts capturing the monitor into `onBlock` (called on the capture's thread, one block at a
    // time). The application's own sound is not part of the capture. Throws AudioCaptureError
    // when no sound server answers or there is no monitor.
    virtual std::unique_ptr<AudioStream> start(BlockHandler onBlock) = 0;
};

}  // namespace lark::platform
