/*
 * Settles a timer against an operation through one shared atomic that leaves racing only once, so
 * the side that swaps it first decides whether finish() throws TimedOut.
 */
#include "runtime/Deadline.hpp"

namespace lark::runtime::detail {
namespace {
constexpr int racing = 0;
constexpr int operationWon = 1;
constexpr int timerWon = 2;
}  // namespace

DeadlineRace::DeadlineRace(Clock& clock, Duration limit, const CancelToken& caller)
    : clock_(clock),
      inner_(std::make_shared<CancelState>()),
      winner_(std::make_shared<std::atomic<int>>(racing)) {
    auto inner = inner_;
    link_ = caller.onCancel([inner] { inner->cancel(); });
    auto winner = winner_;
    // The lambda shares ownership of both states, so it can still run after the race object is
    // gone.
    timer_ = clock_.schedule(clock_.now() + limit, [inner, winner] {
        int expected = racing;
        if (winner->compare_exchange_strong(expected, timerWon)) inner->cancel();
    });
}

DeadlineRace::~DeadlineRace() {
    if (!finished_) clock_.cancelTimer(timer_);
}

void DeadlineRace::finish() {
    finished_ = true;
    int expected = racing;
    // Claimed before the timer is cancelled: a timer firing from here on loses the exchange and
    // cancels nothing.
    winner_->compare_exchange_strong(expected, operationWon);
    clock_.cancelTimer(timer_);
    link_.reset();
    if (winner_->load() == timerWon) throw TimedOut{};
}

}  // namespace lark::runtime::detail
