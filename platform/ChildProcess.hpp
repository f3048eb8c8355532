#pragma once
// Child processes started from an argument vector (never through a shell), with their standard
// streams on the null device. Our own code reaps the child, and a kill is sent only while it has
// not been reaped, so a signal can never reach another process that reused its pid.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lark::platform {

class ChildProcess {
public:
    virtual ~ChildProcess() = default;  // a child still running is killed and reaped

    // Starts the child. Throws std::system_error when it cannot be started.
    virtual void launch() = 0;
    // True while the child runs; reaps it once it has ended. False before launch.
    virtual bool isRunning() = 0;
    // 0 before launch.
    virtual int processIdentifier() const = 0;
    // The exit status once the child has ended normally; none while it runs, before launch, or
    // when a signal ended it.
    virtual std::optional<int> terminationStatus() = 0;
    // SIGKILL / SIGTERM, only while the child has not been reaped.
    virtual void kill() = 0;
    virtual void terminate() = 0;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // A child for `executable` with `arguments` (not counting the program name), not yet started.
    virtual std::shared_ptr<ChildProcess> make(std::string executable,
                                               std::vector<std::string> arguments) = 0;
};

}  // namespace lark::platform
