/*
 * Asks a PulseAudio server a question synchronously: the calling thread itself turns a private
 * main loop until the answer comes or the deadline passes. Both public functions put a Probe on
 * the stack, connect it and let its destructor end the connection. The deadline is fixed at
 * construction, so connecting and querying share one time budget. A timeout, a refused connection
 * and a failed query all come back as plain false.
 */
#include "platform/linux/PulseProbe.hpp"

#include <memory>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace lark::linux_ {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One connection driven by its own main loop until a question is answered or time runs out.
class Probe {
public:
    explicit Probe(std::chrono::milliseconds limit)
        : deadline_(std::chrono::steady_clock::now() + limit),
          loop_(pa_mainloop_new(), pa_mainloop_free) {
        // Without a loop context_ stays null, which connect() turns into false.
        if (!loop_) return;
        context_ = pa_context_new(pa_mainloop_get_api(loop_.get()), "Larkscriber");
    }
    // Runs before loop_ is destroyed, so the context is released while the loop it was made on
    // still exists.
    ~Probe() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool connect() {
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return true;
            // A failed or terminated context never becomes ready, so waiting on would only use up
            // the time.
            if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) return false;
        }
    }

    // Runs the loop until *done or time runs out.
    bool waitFor(const bool& done) {
        // The flag is set by a callback that dispatch runs inside iterate(), on this same thread,
        // so it needs no lock.
        while (!done) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !iterate()) return false;
        }
        return true;
    }

    pa_context* context() const { return context_; }

private:
    bool iterate() {
        // One turn blocks no longer than the time left: with a limit of 500 ms and 200 ms used,
        // poll waits at most 300000 microseconds.
        const auto left = deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        if (pa_mainloop_prepare(loop_.get(), static_cast<int>(us)) < 0) return false;
        if (pa_mainloop_poll(loop_.get()) < 0) return false;
        return pa_mainloop_dispatch(loop_.get()) >= 0;
    }

    SteadyTime deadline_;
    std::unique_ptr<pa_mainloop, void (*)(pa_mainloop*)> loop_;
    pa_context* context_ = nullptr;
};

}  // namespace

bool pulseServerAnswers(std::chrono::milliseconds limit) {
    Probe probe(limit);
    return probe.connect();
}

bool defaultSinkMonitorExists(std::chrono::milliseconds limit) {
    Probe probe(limit);
    if (!probe.connect()) return false;
    struct Answer {
        bool done = false;
        bool found = false;
    } answer;
    auto onInfo = [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* a = static_cast<Answer*>(data);
        if (eol != 0) {
            a->done = true;  // the end of the list, or an error (no such source)
            return;
        }
        // A source that monitors no sink carries PA_INVALID_INDEX here and does not count as
        // found.
        if (info && info->monitor_of_sink != PA_INVALID_INDEX) a->found = true;
    };
    pa_operation* op =
        pa_context_get_source_info_by_name(probe.context(), "@DEFAULT_MONITOR@", onInfo, &answer);
    if (!op) return false;
    const bool answered = probe.waitFor(answer.done);
    pa_operation_unref(op);
    return answered && answer.found;
}

}  // namespace lark::linux_
