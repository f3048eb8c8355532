#pragma once
// A speech toolkit for core tests: answers the Parakeet presence check as the test sets it and
// records the folders it was asked about.

#include <filesystem>
#include <vector>

#include "platform/SpeechToolkit.hpp"

namespace lark::fake {

class FakeSpeechToolkit final : public platform::SpeechToolkit {
public:
    bool parakeetPresent = false;
    std::vector<std::filesystem::path> parakeetChecks;

    bool parakeetModelExists(const std::filesystem::path& folder) override {
        parakeetChecks.push_back(folder);
        return parakeetPresent;
    }
};

}  // namespace lark::fake
