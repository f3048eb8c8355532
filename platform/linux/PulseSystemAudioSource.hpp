#pragma once
// System audio on PulseAudio: the monitor of the default sink, recorded at 48 kHz mono. This
// application plays no sound of its own, so none of it can be in the capture.

#include "platform/SystemAudioSource.hpp"
#include "platform/linux/BackgroundCheck.hpp"

namespace lark::linux_ {

class PulseSystemAudioSource final : public platform::SystemAudioSource {
public:
    PulseSystemAudioSource();

    // From the last look at the server, kept up to date in the background.
    bool available() override;
    // Waits for the server: for a worker thread.
    std::unique_ptr<platform::AudioStream> start(BlockHandler onBlock) override;

private:
    BackgroundCheck monitor_;
};

}  // namespace lark::linux_
