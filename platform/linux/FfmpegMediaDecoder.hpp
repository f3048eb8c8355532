#pragma once
// Decoding and sound-track export with FFmpeg (libavformat, libavcodec, libswresample).
//
// Files are opened through the "file" protocol only and with the demuxers of the supported
// formats only, so a file that is really a playlist or a concatenation list cannot make the
// decoder open other files or addresses.

#include "platform/MediaDecoder.hpp"

namespace lark::linux_ {

class FfmpegMediaDecoder final : public platform::MediaDecoder {
public:
    FfmpegMediaDecoder();

    void decode(const std::filesystem::path& file, std::vector<float>& samples,
                const runtime::CancelToken& cancel) override;
    void exportAudioTrack(const std::filesystem::path& video,
                          const std::filesystem::path& destination,
                          const runtime::CancelToken& cancel) override;
};

}  // namespace lark::linux_
