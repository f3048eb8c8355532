#pragma once
// Helpers of the tests that work with real sound: fixtures made at test time by the command-line
// tools (espeak-ng, sox, ffmpeg), a private scratch folder, and a measure of how well a recording
// matches its source.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace lark::testing {

// Runs the program with these arguments (no shell) and waits for it; its output is discarded.
// Returns its exit status (-1 when it could not run).
inline int runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program started with these arguments (no shell), running beside the test; waited for when
// it goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() { wait(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return pid_ > 0; }
    // Its exit status (-1 when it did not run or was killed).
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) status_ = WEXITSTATUS(status);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

inline void mustRun(const std::vector<std::string>& args) {
    if (runTool(args) != 0) throw std::runtime_error("fixture tool failed: " + args.front());
}

// A fresh folder under the temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        auto templ = (std::filesystem::temp_directory_path() / "lark-test-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a scratch folder");
        path_ = templ;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::vector<float> readFloats(const std::filesystem::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float),
                reinterpret_cast<char*>(samples.data()));
    return samples;
}

// Speech by espeak-ng at its own rate, and the same speech as 16 kHz mono float (by sox): the
// reference a decoded or recorded copy is measured against.
struct Speech {
    std::filesystem::path wav;
    std::vector<float> reference;
};

inline Speech makeSpeech(const ScratchFolder& folder, const std::string& name,
                         const std::string& text, const std::string& voice = "en") {
    Speech speech{folder / (name + ".wav"), {}};
    mustRun({"espeak-ng", "-v", voice, "-w", speech.wav.string(), text});
    const auto raw = folder / (name + ".f32");
    mustRun({"sox", speech.wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b",
             "32", "-t", "raw", raw.string()});
    speech.reference = readFloats(raw);
    return speech;
}

struct Match {
    double correlation = 0;  // normalised, 1 = the same shape
    long lag = 0;            // where the reference starts in the recording
};

inline double correlationAt(const std::vector<float>& reference, const std::vector<float>& got,
                            long lag) {
    double dot = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(got.size())) continue;
        dot += double(reference[i]) * got[static_cast<std::size_t>(j)];
        a += double(reference[i]) * reference[i];
        b += double(got[static_cast<std::size_t>(j)]) * got[static_cast<std::size_t>(j)];
    }
    return (a > 0 && b > 0) ? dot / std::sqrt(a * b) : 0;
}

// The best normalised cross-correlation of the reference inside the recording, for lags from
// `minLag` to `maxLag` samples: first every eighth lag, then the neighbourhood of the best.
inline Match bestMatch(const std::vector<float>& reference, const std::vector<float>& got,
                       long minLag, long maxLag) {
    Match best{-2, minLag};
    for (long lag = minLag; lag <= maxLag; lag += 8) {
        const double c = correlationAt(reference, got, lag);
        if (c > best.correlation) best = {c, lag};
    }
    const long around = best.lag;
    for (long lag = std::max(minLag, around - 8); lag <= std::min(maxLag, around + 8); ++lag) {
        const double c = correlationAt(reference, got, lag);
        if (c > best.correlation) best = {c, lag};
    }
    return best;
}

}  // namespace lark::testing
