#pragma once
// A media decoder over a table of files for core tests: each known path decodes to its samples
// or fails with its error; every call is recorded in order.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/MediaDecoder.hpp"

namespace lark::fake {

class FakeMediaDecoder final : public platform::MediaDecoder {
public:
    struct File {
        std::vector<float> samples;                         // the sound (of a video: its track)
        std::optional<platform::MediaError::Kind> failure;  // decoding or exporting it fails
    };
    std::map<std::filesystem::path, File> files;

    // "decode <path>", "export <video> -> <destination>"
    std::vector<std::string> calls;
    // The exported tracks that still existed when decode() read them.
    std::vector<std::filesystem::path> exported;

    void decode(const std::filesystem::path& file, std::vector<float>& samples,
                const runtime::CancelToken& cancel) override;
    void exportAudioTrack(const std::filesystem::path& video,
                          const std::filesystem::path& destination,
                          const runtime::CancelToken& cancel) override;

private:
    std::map<std::filesystem::path, std::filesystem::path> tracks_;  // destination -> video
};

}  // namespace lark::fake
