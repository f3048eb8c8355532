/*
 * Keeps a cancellation from missing a child: cancel() and attach() each write their own half of
 * the state and read the other half under one lock, so whichever comes second sees both and stops
 * the child.
 */
#include "models/DownloadRun.hpp"

namespace lark {

void DownloadRun::stop(const std::shared_ptr<platform::ChildProcess>& child) {
    if (!child || !child->isRunning()) return;
    if (child->processIdentifier() > 0) {
        child->kill();
    } else {
        child->terminate();
    }
}

void DownloadRun::cancel() {
    std::shared_ptr<platform::ChildProcess> child;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        // The copied pointer keeps the child alive for stop(), even if detach() runs in between.
        child = process_;  // it stays attached
    }
    stop(child);
}

void DownloadRun::attach(std::shared_ptr<platform::ChildProcess> child) {
    bool cancelled;
    {
        std::lock_guard guard(lock_);
        process_ = child;
        cancelled = cancelled_;
    }
    if (cancelled) stop(child);
}

void DownloadRun::detach() {
    std::lock_guard guard(lock_);
    process_.reset();
}

void DownloadRun::reset() {
    std::lock_guard guard(lock_);
    cancelled_ = false;
    process_.reset();
}

bool DownloadRun::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

}  // namespace lark
