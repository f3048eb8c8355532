#pragma once
// The speech toolkit of the application on Linux. No speaker-diarisation model runs here: its
// diariser tells the user at this computer from the people on a call by the levels of the
// microphone and the computer's sound (SourceLevelDiarizer), prepares at once without files or
// network, and finds no speakers in a recording of the microphone alone. It finds no Parakeet
// model; its offline switch is kept but has nothing to stop, since nothing of it goes to the
// network.

#include <atomic>

#include "platform/SpeechToolkit.hpp"

namespace lark::linux_ {

class SourceLevelSpeechToolkit final : public platform::SpeechToolkit {
public:
    bool parakeetModelExists(const std::filesystem::path&) override { return false; }
    void setOffline(bool offline) override { offline_ = offline; }
    bool isOffline() const { return offline_; }
    runtime::Task<std::shared_ptr<platform::SpeakerDiarizer>> prepareDiarizer(
        platform::DiarizerModelRequest request) override;

private:
    std::atomic<bool> offline_{false};
};

}  // namespace lark::linux_
