#pragma once
// What the sound ports share: a running capture, and the error a capture that cannot start ends
// with (no sound server answers, no such device, the stream is refused).

#include <stdexcept>

namespace lark::platform {

class AudioCaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A running capture. stop() ends it: when stop() returns, the capture's block handler is not
// running and is never called again. Destroying a running capture stops it.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual void stop() = 0;
};

}  // namespace lark::platform
