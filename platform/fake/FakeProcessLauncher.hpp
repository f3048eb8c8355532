#pragma once
// Children that do what a test says: they run until the test ends them, record the signals they
// get, and can fail to launch.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildProcess.hpp"

namespace lark::fake {

class FakeChild final : public platform::ChildProcess {
public:
    std::string executable;
    std::vector<std::string> arguments;
    bool launchFails = false;
    bool launched = false;
    bool running = false;
    bool killed = false;
    bool terminated = false;
    std::optional<int> exitStatus;

    // The test ends the child with an exit status.
    void finish(int status) {
        running = false;
        exitStatus = status;
    }

    void launch() override;
    bool isRunning() override { return running; }
    int processIdentifier() const override { return launched ? 4242 : 0; }
    std::optional<int> terminationStatus() override { return running ? std::nullopt : exitStatus; }
    void kill() override;
    void terminate() override;
};

class FakeProcessLauncher final : public platform::ProcessLauncher {
public:
    std::vector<std::shared_ptr<FakeChild>> children;  // every child made, in order
    bool nextLaunchFails = false;

    std::shared_ptr<platform::ChildProcess> make(std::string executable,
                                                 std::vector<std::string> arguments) override;
};

}  // namespace lark::fake
