#pragma once
// A speech toolkit for core tests: answers the Parakeet presence check as the test sets it,
// records the folders it was asked about and every setting of the offline switch.

#include <filesystem>
#include <vector>

#include "platform/SpeechToolkit.hpp"

namespace lark::fake {

class FakeSpeechToolkit final : public platform::SpeechToolkit {
public:
    bool parakeetPresent = false;
    std::vector<std::filesystem::path> parakeetChecks;
    std::vector<bool> offlineSettings;  // every setOffline, in order

    bool offline() const { return !offlineSettings.empty() && offlineSettings.back(); }

    bool parakeetModelExists(const std::filesystem::path& folder) override {
        parakeetChecks.push_back(folder);
        return parakeetPresent;
    }
    void setOffline(bool offline) override { offlineSettings.push_back(offline); }
};

}  // namespace lark::fake
