#include "platform/linux/PosixProcessLauncher.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

using namespace lark;

namespace {

// The descriptors a process has open now.
std::set<int> openDescriptors(int pid) {
    std::set<int> fds;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

}  // namespace

// A descriptor of ours that lacks close-on-exec (as libraries leave them) stays behind: the
// child has its three standard streams and nothing else.
TEST(PosixProcessLauncher, TheChildGetsOnlyItsStandardStreams) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);  // nor here

    linux_::PosixProcessLauncher launcher;
    auto child = launcher.make("/bin/sleep", {"30"});
    child->launch();
    ASSERT_GT(child->processIdentifier(), 0);
    // The program may hold a file of its own open for a moment as it starts.
    std::set<int> fds;
    for (int i = 0; i < 200; ++i) {
        fds = openDescriptors(child->processIdentifier());
        if (fds == std::set<int>{0, 1, 2}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    child->kill();
    ::close(leaked);
    ::close(pipe[0]);
    ::close(pipe[1]);
}
