#pragma once
// The speech toolkit beside the Whisper component. For now its presence check of the Parakeet
// speech model, which this application never downloads but recognises, records and removes, and
// its process-wide offline switch.

#include <filesystem>

namespace lark::platform {

class SpeechToolkit {
public:
    virtual ~SpeechToolkit() = default;

    // Whether the toolkit finds its Parakeet model of the "ultra" version complete in `folder`.
    virtual bool parakeetModelExists(const std::filesystem::path& folder) = 0;

    // While offline, the toolkit fetches nothing from the network. Process-wide.
    virtual void setOffline(bool offline) = 0;
};

}  // namespace lark::platform
