#pragma once
// The speech toolkit of the application until one runs on Linux: it finds no Parakeet model;
// its diariser prepares without files or network and finds no speakers in any recording (the
// meeting's chunks then carry no speaker); and its offline switch is kept but has nothing to
// stop, since nothing of it goes to the network.

#include <atomic>

#include "platform/SpeechToolkit.hpp"

namespace lark::linux_ {

class UnavailableSpeechToolkit final : public platform::SpeechToolkit {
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
