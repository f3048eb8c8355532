#pragma once
// A recording stream of the PulseAudio server on a thread of its own (libpulse's threaded main
// loop): the microphone and the system-audio monitor are both one of these.
//
// Frames arrive as 32-bit float, channels interleaved, in blocks of a fixed length; a hole in the
// stream (data the server lost) arrives as silence, so the recording keeps its length. The stream
// stays on the device it started on: when that device goes away (a microphone unplugged), the
// server ends the stream instead of moving it to another, and the capture reports that it failed.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioStream.hpp"

namespace lark::linux_ {

struct PulseFormat {
    unsigned rate = 0;
    unsigned channels = 0;
};

enum class PulseDevice {
    defaultSource,       // the microphone
    defaultSinkMonitor,  // what the default output device plays
};

class PulseCapture final : public platform::AudioStream {
public:
    using FrameHandler = std::function<void(const float* interleaved, std::size_t frames)>;
    // Why a running capture ended by itself, in English. Called at most once, on the capture
    // thread; the capture delivers nothing after it. It must not stop or destroy the capture.
    using FailureHandler = std::function<void(const std::string& reason)>;

    struct Options {
        std::string threadName;  // the capture thread's name
        std::string streamName;  // what the server shows for the stream
        PulseDevice device = PulseDevice::defaultSource;
        std::optional<PulseFormat> format;  // none: the device's own rate and channels
        double blockSeconds = 0.15;
        FailureHandler onFailure;  // may be empty
    };

    // Connects, finds the device, and starts recording. `makeHandler` receives the stream's
    // format before the first block and returns what receives the blocks (on the capture
    // thread). Throws platform::AudioCaptureError when the server does not answer (within a
    // few seconds), the device is missing or the stream is refused.
    static std::unique_ptr<PulseCapture> open(const Options& options,
                                              const std::function<FrameHandler(PulseFormat)>& makeHandler);

    // Whether the server answers; and whether it does and its default output device has a
    // monitor.
    static bool serverAnswers();
    static bool monitorAvailable();

    ~PulseCapture() override;
    void stop() override;

private:
    struct Impl;
    explicit PulseCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lark::linux_
