/*
 * Supplies the tests with model files, reference results and speech by running external programs,
 * and with the measures to compare results. Everything external goes through run, which starts a
 * program, collects its output and throws unless it exits with 0. Large data passes through raw
 * float files, usually inside a TemporaryFolder that must outlive their use.
 */
#include "tests/engines/whisper/TinyWhisper.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lark::engines::whisper::testing {

namespace fs = std::filesystem;

namespace {

// Without the environment variable, four parent steps lead from this source file through whisper,
// engines and tests to the root.
fs::path sourceDir() {
    const char* dir = std::getenv("LARK_TEST_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

// Runs the program with the arguments (no shell) and returns its standard output.
std::string run(const std::vector<std::string>& argv) {
    // out[0] is the end to read from and out[1] the end to write to.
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
        // execv does not search PATH, so the first argument must be a full path. It returns only
        // on failure.
        execv(args[0], args.data());
        // _exit skips the exit handlers and stream buffers copied from the parent; 127 then
        // reaches it as a failure.
        _exit(127);
    }
    // While the parent holds a write end, read would never report the end of the output.
    close(out[1]);
    std::string output;
    std::array<char, 4096> buffer{};
    ssize_t n;
    while ((n = read(out[0], buffer.data(), buffer.size())) > 0) output.append(buffer.data(), static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting comes after the reading, because a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("failed: " + line);
    }
    return output;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "lark-whisper-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string runTinyWhisper(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/python3", (sourceDir() / "tests/engines/whisper/tiny_whisper.py").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

void writeTinyModel(const fs::path& folder, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"write", folder.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    runTinyWhisper(arguments);
}

std::vector<float> readFloats(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The count comes from the file's size, with values in the machine's own byte order.
    std::vector<float> values(fs::file_size(file) / sizeof(float));
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

void writeFloats(const fs::path& file, std::span<const float> values) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

std::vector<float> spokenSamples(const std::string& text) {
    TemporaryFolder folder;
    const auto wav = (folder.path() / "speech.wav").string();
    const auto raw = (folder.path() / "speech.f32").string();
    run({"/usr/bin/espeak-ng", "-w", wav, text});
    // Converts to 16 kHz mono 32-bit floats without a header, the layout readFloats expects.
    run({"/usr/bin/sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw});
    return readFloats(raw);
}

double largestDifference(std::span<const float> a, std::span<const float> b) {
    // Infinity makes any upper bound fail when the lengths differ.
    if (a.size() != b.size()) return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
    return worst;
}

double relativeError(std::span<const float> a, std::span<const float> b) {
    double scale = 0;
    for (const float x : b) scale = std::max(scale, std::abs(double(x)));
    // For a = {2, -3} and b = {2, -4} this is 1 / 4 = 0.25. The floor avoids dividing by zero when
    // b is all zeros.
    return largestDifference(a, b) / std::max(scale, 1e-30);
}

}  // namespace lark::engines::whisper::testing
