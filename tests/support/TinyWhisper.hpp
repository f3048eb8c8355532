#pragma once
// The tiny Whisper models of the tests: written by tests/engines/whisper/tiny_whisper.py under
// Debian's python3 into a temporary folder, and the script's reference computations.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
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

// Runs tiny_whisper.py with the arguments; throws when it fails. Returns its standard output.
// writeTinyModel writes a tiny model into the folder (extra arguments such as "--say", "Hi.").
// spokenSamples: a few seconds of espeak-ng speech at 16 kHz. relativeError: the largest
// |a - b| over the largest |b|.

namespace detail {

inline std::filesystem::path sourceDir() {
    const char* dir = std::getenv("LARK_TEST_SOURCE_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Runs the program with the arguments (no shell) and returns its standard output.
inline std::string run(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string output;
    std::array<char, 4096> buffer{};
    ssize_t n;
    while ((n = read(out[0], buffer.data(), buffer.size())) > 0) output.append(buffer.data(), static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("failed: " + line);
    }
    return output;
}

}  // namespace detail

inline TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lark-whisper-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

inline TemporaryFolder::~TemporaryFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

inline std::string runTinyWhisper(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/python3", (detail::sourceDir() / "tests/engines/whisper/tiny_whisper.py").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return detail::run(argv);
}

inline void writeTinyModel(const std::filesystem::path& folder, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"write", folder.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    runTinyWhisper(arguments);
}

inline std::vector<float> readFloats(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> values(std::filesystem::file_size(file) / sizeof(float));
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

inline void writeFloats(const std::filesystem::path& file, std::span<const float> values) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

inline std::vector<float> spokenSamples(const std::string& text) {
    TemporaryFolder folder;
    const auto wav = (folder.path() / "speech.wav").string();
    const auto raw = (folder.path() / "speech.f32").string();
    detail::run({"/usr/bin/espeak-ng", "-w", wav, text});
    detail::run({"/usr/bin/sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw});
    return readFloats(raw);
}

inline double largestDifference(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
    return worst;
}

inline double relativeError(std::span<const float> a, std::span<const float> b) {
    double scale = 0;
    for (const float x : b) scale = std::max(scale, std::abs(double(x)));
    return largestDifference(a, b) / std::max(scale, 1e-30);
}

}  // namespace lark::engines::whisper::testing
