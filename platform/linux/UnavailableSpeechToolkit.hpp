#pragma once
// The speech toolkit of the application until one runs on Linux: it finds no Parakeet model.

#include "platform/SpeechToolkit.hpp"

namespace lark::linux_ {

class UnavailableSpeechToolkit final : public platform::SpeechToolkit {
public:
    bool parakeetModelExists(const std::filesystem::path&) override { return false; }
};

}  // namespace lark::linux_
