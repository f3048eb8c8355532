#pragma once
// The microphone on PulseAudio: the default source, recorded in its own rate and channels and
// converted to 16 kHz mono float by a converter that belongs to that one capture.

#include "platform/AudioInput.hpp"

namespace lark::linux_ {

class PulseAudioInput final : public platform::AudioInput {
public:
    bool available() override;
    std::unique_ptr<platform::AudioStream> start(BlockHandler onBlock) override;
};

}  // namespace lark::linux_
