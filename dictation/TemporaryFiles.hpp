#pragma once
// Temporary sound files: the recordings handed to the speech engine ("larkscriber-" + UUID +
// ".wav") and the sound tracks exported from videos ("larkscriber-" + UUID + ".m4a"). They live
// in a folder only this user can enter (mode 0700) and are created exclusively, mode 0600, so
// that no other user can read the audio or plant a file in its place.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lark {

// "larkscriber" under $XDG_RUNTIME_DIR, else a folder of this process's own in the temporary
// folder; made (again) when missing. Throws std::filesystem::filesystem_error when it cannot be
// made private.
std::filesystem::path privateTemporaryFolder();

// A new empty file "larkscriber-" + UUID + `extension` (".wav", ".m4a") in the private folder.
// Throws std::system_error.
std::filesystem::path createTemporaryFile(std::string_view extension);

// Writes the samples (mono, 32-bit float) as a WAV file at `sampleRate` into a new temporary file
// and returns its path. A failed write leaves no file behind and throws std::system_error.
std::filesystem::path writeTemporaryWAV(std::span<const float> samples, int sampleRate);

// Removes its file when it goes (a removal error is ignored).
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lark
