/*
 * Opens a capture of the default sink's monitor and passes its float frames on as byte blocks,
 * while availability comes from a background check rather than a query made on the spot.
 */
#include "platform/linux/PulseSystemAudioSource.hpp"

#include <span>

#include "platform/linux/PulseCapture.hpp"

namespace lark::linux_ {

PulseSystemAudioSource::PulseSystemAudioSource()
    : monitor_([] { return PulseCapture::monitorAvailable(); }) {}

bool PulseSystemAudioSource::available() { return monitor_.answer(); }

std::unique_ptr<platform::AudioStream> PulseSystemAudioSource::start(BlockHandler onBlock) {
    PulseCapture::Options options;
    options.threadName = "system-audio";
    options.streamName = "System audio";
    options.device = PulseDevice::defaultSinkMonitor;
    options.format = PulseFormat{48000, 1};
    options.blockSeconds = 0.1;
    return PulseCapture::open(options, [&onBlock](PulseFormat format) -> PulseCapture::FrameHandler {
        // Keeps its own copies of onBlock and format. The span counts samples, not frames: 4800
        // mono frames are 4800 floats, or 19200 bytes.
        return [onBlock, format](const float* frames, std::size_t count) {
            onBlock(platform::SystemAudioBlock{
                format.rate, format.channels, true,
                std::as_bytes(std::span(frames, count * format.channels))});
        };
    });
}

}  // namespace lark::linux_
