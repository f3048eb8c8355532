/*
 * Runs one external program per child object: make() stores the command, launch() starts it, and
 * later calls ask about it or signal it. The state sits in pid_, reaped_ and status_ under one
 * mutex and moves one way: not started, running, reaped. No thread watches for the end;
 * isRunning(), terminationStatus() and the signalling calls look for it through reapIfEnded()
 * before they answer or act.
 */
#include "platform/linux/PosixProcessLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

extern char** environ;

namespace lark::linux_ {
namespace {

class PosixChild final : public platform::ChildProcess {
public:
    PosixChild(std::string executable, std::vector<std::string> arguments)
        : executable_(std::move(executable)), arguments_(std::move(arguments)) {}

    ~PosixChild() override {
        std::lock_guard lock(mutex_);
        // A child still running is killed and then collected, so neither it nor a zombie outlives
        // the object. This blocks until the process has ended.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    void launch() override {
        std::lock_guard lock(mutex_);
        // A second call changes nothing, even after the child has ended; a failed start leaves
        // pid_ at 0, so it may be tried again.
        if (pid_ > 0) return;
        std::vector<char*> argv;
        argv.push_back(executable_.data());
        for (auto& a : arguments_) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Nothing else of ours goes along (a library's descriptor opened without close-on-exec).
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, executable_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so errno is not consulted.
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + executable_);
        pid_ = pid;
    }

    bool isRunning() override {
        std::lock_guard lock(mutex_);
        reapIfEnded();
        return pid_ > 0 && !reaped_;
    }

    int processIdentifier() const override {
        std::lock_guard lock(mutex_);
        return pid_;
    }

    std::optional<int> terminationStatus() override {
        std::lock_guard lock(mutex_);
        reapIfEnded();
        // A child that exits with 3 gives 3; one ended by SIGKILL has no exit code and gives
        // nullopt, as does one still running.
        if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
        return WEXITSTATUS(status_);
    }

    void kill() override { signal(SIGKILL); }
    void terminate() override { signal(SIGTERM); }

private:
    void signal(int sig) {
        std::lock_guard lock(mutex_);
        // Once reaped, the pid may belong to an unrelated process, so the end is looked for before
        // signalling.
        reapIfEnded();
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }

    void reapIfEnded() {
        if (pid_ <= 0 || reaped_) return;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
        }
    }

    mutable std::mutex mutex_;
    std::string executable_;
    std::vector<std::string> arguments_;
    pid_t pid_ = 0;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace

std::shared_ptr<platform::ChildProcess> PosixProcessLauncher::make(std::string executable,
                                                                   std::vector<std::string> arguments) {
    return std::make_shared<PosixChild>(std::move(executable), std::move(arguments));
}

}  // namespace lark::linux_
