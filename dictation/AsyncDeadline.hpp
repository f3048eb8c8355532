#pragma once
// Every wait of the application for an engine runs against a deadline: the operation races a
// timer, the first to finish wins and the other is cancelled, and the call returns only after
// the operation has ended. When the timer wins, the wait fails with AsyncDeadline::TimedOut.

#include "base/Localization.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Deadline.hpp"
#include "runtime/Task.hpp"

namespace lark::AsyncDeadline {

// The timer won. Derived from the runtime's own timeout, so either catch sees it. what() is the
// English text; localizedText(TimedOut::text) the one to show.
struct TimedOut : runtime::TimedOut {
    static constexpr TextPair text{"This is taking too long.", "Das dauert zu lange."};
    const char* what() const noexcept override;
};

// Fails with the operation's error, with runtime::Cancelled when the caller is cancelled, or
// with TimedOut.
template <class T>
runtime::Task<T> withDeadline(runtime::Clock& clock, runtime::Duration limit, runtime::Task<T> op) {
    try {
        co_return co_await runtime::withDeadline(clock, limit, std::move(op));
    } catch (const TimedOut&) {
        throw;
    } catch (const runtime::TimedOut&) {
        throw TimedOut{};
    }
}

}  // namespace lark::AsyncDeadline
