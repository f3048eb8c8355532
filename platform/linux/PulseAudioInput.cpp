#include "platform/linux/PulseAudioInput.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/linux/PulseCapture.hpp"
#include "platform/linux/Resampler.hpp"

namespace lark::linux_ {

bool PulseAudioInput::available() { return PulseCapture::serverAnswers(); }

std::unique_ptr<platform::AudioStream> PulseAudioInput::start(BlockHandler onBlock) {
    PulseCapture::Options options;
    options.threadName = "microphone";
    options.streamName = "Microphone";
    options.device = PulseDevice::defaultSource;
    options.blockSeconds = 0.15;
    return PulseCapture::open(options, [&onBlock](PulseFormat format) -> PulseCapture::FrameHandler {
        std::shared_ptr<Resampler> resampler;
        try {
            resampler = std::make_shared<Resampler>(static_cast<int>(format.channels),
                                                    static_cast<int>(format.rate));
        } catch (const std::runtime_error&) {
            throw platform::AudioCaptureError("The microphone's sound cannot be converted.");
        }
        return [resampler, onBlock, converted = std::vector<float>()](
                   const float* frames, std::size_t count) mutable {
            converted.clear();
            const auto* data = reinterpret_cast<const std::uint8_t*>(frames);
            if (!resampler->convert(&data, static_cast<int>(count), converted)) return;
            onBlock(converted);
        };
    });
}

}  // namespace lark::linux_
