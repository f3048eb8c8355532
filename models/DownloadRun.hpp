#pragma once
// The one download run of the download manager: the cancellation flag and the running curl child,
// shared by the fetching worker and the main thread (whose Cancel kills the child) under a lock.

#include <memory>
#include <mutex>

#include "platform/ChildProcess.hpp"

namespace lark {

class DownloadRun {
public:
    // Marks the run cancelled and kills its child, if one runs (after the lock is released).
    void cancel();
    // Holds `child` as the running child; kills it at once when the run was already cancelled.
    void attach(std::shared_ptr<platform::ChildProcess> child);
    void detach();
    // Not cancelled, no child: called at the start of every run.
    void reset();
    bool isCancelled() const;

private:
    static void stop(const std::shared_ptr<platform::ChildProcess>& child);

    mutable std::mutex lock_;
    std::shared_ptr<platform::ChildProcess> process_;
    bool cancelled_ = false;
};

}  // namespace lark
