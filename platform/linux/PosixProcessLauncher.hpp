#pragma once
// Child processes through posix_spawn with an argument vector; stdin, stdout and stderr on
// /dev/null, and no other descriptor of ours open in the child. The child is reaped here (waitpid) and signalled only until it has been reaped.

#include "platform/ChildProcess.hpp"

namespace lark::linux_ {

class PosixProcessLauncher final : public platform::ProcessLauncher {
public:
    std::shared_ptr<platform::ChildProcess> make(std::string executable,
                                                 std::vector<std::string> arguments) override;
};

}  // namespace lark::linux_
