#pragma once
// The speech toolkit of the application for as long as no speaker diariser exists on Linux: a
// diariser that prepares without files or network and finds no speakers in any recording (the
// meeting's chunks then carry no speaker), an offline switch that has nothing to switch, and no
// Parakeet model (there is no toolkit on this system that could have installed one).

#include "platform/SpeechToolkit.hpp"

namespace lark::linux_ {

class UnavailableSpeechToolkit final : public platform::SpeechToolkit {
public:
    bool parakeetModelExists(const std::filesystem::path& folder) override;
    void setOffline(bool offline) override;
    runtime::Task<std::shared_ptr<platform::SpeakerDiarizer>> prepareDiarizer(
        platform::DiarizerModelRequest request) override;
};

}  // namespace lark::linux_
