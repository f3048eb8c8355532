/*
 * Simulates keyboard taps through a state block that the tap owns and the source only watches
 * weakly. The source therefore sees the latest tap alone, and loses it once its owner destroys it.
 */
#include "platform/fake/FakeKeyEventSource.hpp"

namespace lark::fake {

class FakeKeyEventSource::Tap final : public platform::KeyEventTap {
public:
    explicit Tap(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Tap() override { state_->removed = true; }
    void setEnabled(bool enabled) override { state_->enabled = enabled; }
    bool isEnabled() const override { return state_->enabled; }

private:
    std::shared_ptr<State> state_;
};

std::unique_ptr<platform::KeyEventTap> FakeKeyEventSource::createTap(Callback callback) {
    if (refusesTaps) return nullptr;
    ++tapsCreated;
    auto state = std::make_shared<State>();
    // The state starts disabled, so events are dropped until the owner calls setEnabled(true).
    state->callback = std::move(callback);
    current_ = state;
    return std::make_unique<Tap>(state);
}

bool FakeKeyEventSource::hasTap() const {
    auto state = current_.lock();
    return state && !state->removed;
}

bool FakeKeyEventSource::tapEnabled() const {
    auto state = current_.lock();
    return state && !state->removed && state->enabled;
}

void FakeKeyEventSource::disableTap(platform::KeyEventType reason) {
    auto state = current_.lock();
    if (!state || state->removed) return;
    // Cleared before the callback, so an owner that re-enables the tap from inside it keeps it
    // enabled.
    state->enabled = false;
    state->callback({reason, 0, 0});
}

void FakeKeyEventSource::disableTapQuietly() {
    if (auto state = current_.lock()) state->enabled = false;
}

void FakeKeyEventSource::send(const platform::KeyEvent& event) {
    // The locked pointer keeps the callback alive even if it destroys its own tap.
    auto state = current_.lock();
    if (!state || state->removed || !state->enabled) return;
    state->callback(event);
}

}  // namespace lark::fake
