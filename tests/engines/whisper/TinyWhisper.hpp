#pragma once
// The tiny Whisper models of the tests: written by tiny_whisper.py under Debian's python3 into a
// temporary folder, and the script's reference computations.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace lark::engines::whisper::testing {

// A fresh temporary folder, removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs tiny_whisper.py with the arguments; fails the test (throws) when it fails. Returns its
// standard output.
std::string runTinyWhisper(const std::vector<std::string>& arguments);

// Writes a tiny model into the folder (extra arguments such as "--phrase", "1,2,3").
void writeTinyModel(const std::filesystem::path& folder, const std::vector<std::string>& extra = {});

std::vector<float> readFloats(const std::filesystem::path& file);
void writeFloats(const std::filesystem::path& file, std::span<const float> values);

// A few seconds of espeak-ng speech at 16 kHz.
std::vector<float> spokenSamples(const std::string& text);

// The largest |a − b| over the largest |b|.
double relativeError(std::span<const float> a, std::span<const float> b);
double largestDifference(std::span<const float> a, std::span<const float> b);

}  // namespace lark::engines::whisper::testing
