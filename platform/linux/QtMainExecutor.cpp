#include "platform/linux/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <utility>

namespace lark::linux_ {

namespace {
// The one event type that tells the executor to run its queue.
const QEvent::Type wakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

QtMainExecutor::QtMainExecutor() = default;

QtMainExecutor::~QtMainExecutor() { close(); }

void QtMainExecutor::close() {
    // Destroyed outside the lock: what they hold may post here.
    std::map<std::uint64_t, std::function<void()>> timers;
    std::deque<std::function<void()>> queue;
    std::lock_guard lock(mutex_);
    closed_ = true;
    timers.swap(timers_);
    queue.swap(queue_);
}

void QtMainExecutor::post(std::function<void()> fn) {
    bool needWake = false;
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            fn = nullptr;
            return;
        }
        queue_.push_back(std::move(fn));
        needWake = !wakePending_;
        wakePending_ = true;
    }
    if (needWake) wake();
}

void QtMainExecutor::wake() {
    // postEvent is thread-safe; the event is delivered on this object's thread.
    QCoreApplication::postEvent(this, new QEvent(wakeEvent));
}

bool QtMainExecutor::event(QEvent* e) {
    if (e->type() != wakeEvent) return QObject::event(e);
    {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
    }
    if (holds_ > 0) {
        heldWake_ = true;
        return true;
    }
    drain();
    return true;
}

QtMainExecutor::Hold::Hold(QtMainExecutor& executor) : executor_(executor) { ++executor_.holds_; }

QtMainExecutor::Hold::~Hold() {
    QtMainExecutor& e = executor_;
    if (--e.holds_ > 0) return;
    // The timers kept back fire after what was posted before them.
    for (const std::uint64_t id : std::exchange(e.heldTimers_, {})) e.post([&e, id] { e.fireTimer(id); });
    if (std::exchange(e.heldWake_, false)) e.wake();
}

std::size_t QtMainExecutor::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        ++ran;
    }
}

runtime::TimePoint QtMainExecutor::now() const { return std::chrono::steady_clock::now(); }

runtime::WallTime QtMainExecutor::wallNow() const { return std::chrono::system_clock::now(); }

std::uint64_t QtMainExecutor::schedule(runtime::TimePoint at, std::function<void()> fn) {
    std::uint64_t id;
    {
        std::unique_lock lock(mutex_);
        id = nextTimer_++;
        if (closed_) {
            lock.unlock();
            fn = nullptr;
            return id;
        }
        timers_.emplace(id, std::move(fn));
    }
    // The Qt timer must be started on the main thread; the entry above already counts, so a
    // cancellation that comes first removes it.
    post([this, id, at] { armTimer(id, at); });
    return id;
}

void QtMainExecutor::armTimer(std::uint64_t id, runtime::TimePoint at) {
    {
        std::lock_guard lock(mutex_);
        if (!timers_.count(id)) return;
    }
    const auto left = at - now();
    // Round up, so a timer never fires before its time.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (ms < 0) ms = 0;
    QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, this,
                       [this, id] { fireTimer(id); });
}

void QtMainExecutor::fireTimer(std::uint64_t id) {
    if (holds_ > 0) {
        heldTimers_.push_back(id);
        return;
    }
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        fn = std::move(it->second);
        timers_.erase(it);
    }
    fn();
}

bool QtMainExecutor::cancelTimer(std::uint64_t id) {
    std::function<void()> doomed;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    doomed = std::move(it->second);
    timers_.erase(it);
    return true;
}

}  // namespace lark::linux_
