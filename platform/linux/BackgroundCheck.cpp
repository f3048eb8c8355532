#include "platform/linux/BackgroundCheck.hpp"

namespace lark::linux_ {

namespace {
constexpr auto freshFor = std::chrono::seconds(1);
// Long enough for a local server to answer at start-up, short enough not to be felt.
constexpr auto firstAnswerWait = std::chrono::milliseconds(250);
}  // namespace

BackgroundCheck::BackgroundCheck(std::function<bool()> check)
    : check_(std::move(check)), thread_([this] { run(); }) {}

BackgroundCheck::~BackgroundCheck() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool BackgroundCheck::answer() {
    std::unique_lock lock(mutex_);
    if (!answer_ && !waited_) {
        waited_ = true;  // once: a check that hangs makes no caller wait again
        changed_.wait_for(lock, firstAnswerWait, [this] { return answer_.has_value(); });
    }
    if (answer_ && std::chrono::steady_clock::now() - answeredAt_ >= freshFor) {
        due_ = true;
        changed_.notify_all();
    }
    return answer_.value_or(false);
}

void BackgroundCheck::recheck() {
    {
        std::lock_guard lock(mutex_);
        due_ = true;
    }
    changed_.notify_all();
}

void BackgroundCheck::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || due_; });
        if (stopping_) return;
        due_ = false;  // a recheck asked for while this one runs makes another
        lock.unlock();
        const bool answer = check_();
        lock.lock();
        answer_ = answer;
        answeredAt_ = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
}

}  // namespace lark::linux_
