#pragma once
// The answer of a check that may block (is the sound server there?), kept up to date on a thread
// of its own, so that asking never waits on what is checked: the last answer is given at once and
// a new check starts when it is older than a second. Only the very first answer is waited for,
// and only briefly.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace lark::linux_ {

class BackgroundCheck {
public:
    // Starts the first check at once.
    explicit BackgroundCheck(std::function<bool()> check);
    // Waits for a check that is running.
    ~BackgroundCheck();
    BackgroundCheck(const BackgroundCheck&) = delete;
    BackgroundCheck& operator=(const BackgroundCheck&) = delete;

    // The last answer (false when the first has not come within a short wait).
    bool answer();
    // The last answer may be out of date (a capture just failed): check again now.
    void recheck();

private:
    void run();

    std::function<bool()> check_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> answer_;
    std::chrono::steady_clock::time_point answeredAt_;
    bool due_ = true;
    bool waited_ = false;  // for the first answer
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lark::linux_
