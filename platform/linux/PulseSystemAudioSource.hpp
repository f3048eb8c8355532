#pragma once
// System audio on PulseAudio: the monitor of the default sink, recorded at 48 kHz mono. This
// application plays no sound of its own, so none of it can be in the capture.

#include "platform/SystemAudioSource.hpp"

namespace lark::linux_ {

class PulseSystemAudioSource final : public platform::SystemAudioSource {
public:
    bool available() override;
    std::unique_ptr<platform::AudioStream> start(BlockHandler onBlock) override;
};

}  // namespace lark::linux_
