#pragma once
// The microphone on PulseAudio: the default source, recorded in its own rate and channels and
// converted to 16 kHz mono float by a converter that belongs to that one capture. Whether the
// server answers is kept up to date in the background, and a capture connects on a thread of its
// own: the caller never waits on the sound server.

#include <memory>

#include "platform/AudioInput.hpp"
#include "platform/linux/BackgroundCheck.hpp"

namespace lark::linux_ {

class PulseAudioInput final : public platform::AudioInput {
public:
    PulseAudioInput();

    bool available() override;
    std::unique_ptr<platform::AudioStream> start(BlockHandler onBlock,
                                                 FailureHandler onFailure) override;

private:
    std::shared_ptr<BackgroundCheck> server_;  // captures that fail ask it to look again
};

}  // namespace lark::linux_
