/*
 * Makes children that start no process and merely switch flags. The launcher keeps a shared
 * pointer to each, so a test can inspect or finish it later.
 */
#include "platform/fake/FakeProcessLauncher.hpp"

#include <system_error>

namespace lark::fake {

void FakeChild::launch() {
    // Thrown before any flag is set, so a failed child never counts as launched.
    if (launchFails) throw std::system_error(ENOENT, std::generic_category(), "cannot start " + executable);
    launched = true;
    running = true;
}

void FakeChild::kill() {
    if (!running) return;
    killed = true;
    running = false;  // a killed child has ended (with no exit status)
}

void FakeChild::terminate() {
    if (!running) return;
    terminated = true;
    running = false;
}

std::shared_ptr<platform::ChildProcess> FakeProcessLauncher::make(std::string executable,
                                                                  std::vector<std::string> arguments) {
    auto child = std::make_shared<FakeChild>();
    child->executable = std::move(executable);
    child->arguments = std::move(arguments);
    // Copied now; changing the flag later doesn't affect this child.
    child->launchFails = nextLaunchFails;
    children.push_back(child);
    return child;
}

}  // namespace lark::fake
