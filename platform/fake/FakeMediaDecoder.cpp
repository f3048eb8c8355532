/*
 * Serves samples from the files table instead of decoding anything. Exporting writes a small
 * placeholder file and remembers which video it came from, so a later decode of that destination
 * yields the video's samples. Both calls are recorded before the cancellation check, so cancelled
 * ones appear too.
 */
#include "platform/fake/FakeMediaDecoder.hpp"

#include <fstream>

namespace lark::fake {

void FakeMediaDecoder::decode(const std::filesystem::path& file, std::vector<float>& samples,
                              const runtime::CancelToken& cancel) {
    calls.push_back("decode " + file.string());
    cancel.throwIfCancelled();
    auto source = file;
    // With "a.mov" exported to "t.wav", decoding "t.wav" looks up "a.mov"; the path must be
    // spelled as it was at export.
    if (auto track = tracks_.find(file); track != tracks_.end()) {
        if (std::filesystem::exists(file)) exported.push_back(file);
        source = track->second;
    }
    const auto it = files.find(source);
    if (it == files.end()) throw platform::MediaError(platform::MediaError::Kind::unreadable);
    if (it->second.failure) throw platform::MediaError(*it->second.failure);
    // Appends, so samples already in the caller's vector stay.
    samples.insert(samples.end(), it->second.samples.begin(), it->second.samples.end());
}

void FakeMediaDecoder::exportAudioTrack(const std::filesystem::path& video,
                                        const std::filesystem::path& destination,
                                        const runtime::CancelToken& cancel) {
    calls.push_back("export " + video.string() + " -> " + destination.string());
    cancel.throwIfCancelled();
    const auto it = files.find(video);
    if (it == files.end()) throw platform::MediaError(platform::MediaError::Kind::unreadable);
    if (it->second.failure) throw platform::MediaError(*it->second.failure);
    std::ofstream(destination, std::ios::binary) << "track";
    tracks_[destination] = video;
}

}  // namespace lark::fake
