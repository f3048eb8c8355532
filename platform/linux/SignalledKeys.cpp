/*
 * Stands in for a key that no keyboard sends: press, release, tap and escape make up key events
 * and hand them to the enabled taps. The list of taps and the down state sit in one record that
 * the source and its taps share, so a tap may outlive the source. Named shortcuts go another way:
 * trigger posts them to the main executor, where the store fires them.
 */
#include "platform/linux/SignalledKeys.hpp"

#include <set>

namespace lark::linux_ {

using platform::KeyEvent;
using platform::KeyEventType;
namespace flag = platform::eventflag;

namespace {
// The flags of a held Option key; deliver takes any non-zero value as down and 0 as up.
constexpr std::uint64_t heldFlags = flag::option | flag::optionDevices;
}

class SignalledTap;

// The taps alive now, and whether the key is down; one lock, so that a tap being destroyed never
// sees its callback run again.
struct SignalledKeyEventSource::Taps {
    std::mutex mutex;
    std::set<SignalledTap*> taps;
    bool down = false;
};

class SignalledTap final : public platform::KeyEventTap {
public:
    SignalledTap(std::shared_ptr<SignalledKeyEventSource::Taps> taps,
                 platform::KeyEventSource::Callback callback)
        : taps_(std::move(taps)), callback_(std::move(callback)) {
        std::lock_guard lock(taps_->mutex);
        // A new tap is registered but disabled, so it hears nothing until setEnabled(true).
        taps_->taps.insert(this);
    }
    ~SignalledTap() override {
        std::lock_guard lock(taps_->mutex);
        taps_->taps.erase(this);
    }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    // Under the taps' lock.
    void deliver(const KeyEvent& event) {
        if (enabled_) callback_(event);
    }

private:
    std::shared_ptr<SignalledKeyEventSource::Taps> taps_;
    platform::KeyEventSource::Callback callback_;
    // Atomic because setEnabled does not take the lock that deliver runs under.
    std::atomic<bool> enabled_{false};
};

SignalledKeyEventSource::SignalledKeyEventSource() : taps_(std::make_shared<Taps>()) {}
SignalledKeyEventSource::~SignalledKeyEventSource() = default;

std::uint64_t SignalledKeyEventSource::currentModifierFlags() { return isDown() ? heldFlags : 0; }

std::unique_ptr<platform::KeyEventTap> SignalledKeyEventSource::createTap(Callback callback) {
    return std::make_unique<SignalledTap>(taps_, std::move(callback));
}

bool SignalledKeyEventSource::isDown() const {
    std::lock_guard lock(taps_->mutex);
    return taps_->down;
}

void SignalledKeyEventSource::deliver(const KeyEvent& event) {
    std::lock_guard lock(taps_->mutex);
    if (event.type == KeyEventType::flagsChanged) {
        const bool down = event.flags != 0;
        // Repeated presses or releases stop here, so presses and releases strictly alternate.
        // Other event types pass without touching the state.
        if (down == taps_->down) return;
        taps_->down = down;
    }
    // Callbacks run with the mutex held. One that calls isDown or destroys a tap would lock it
    // twice on the same thread, which std::mutex does not allow.
    for (SignalledTap* tap : taps_->taps) tap->deliver(event);
}

void SignalledKeyEventSource::press() {
    deliver({KeyEventType::flagsChanged, platform::keycode::rightOption, heldFlags});
}

void SignalledKeyEventSource::release() {
    deliver({KeyEventType::flagsChanged, platform::keycode::rightOption, 0});
}

// If the key is already down, the press is dropped and the release ends the earlier press.
void SignalledKeyEventSource::tap() {
    press();
    release();
}

void SignalledKeyEventSource::escape() {
    deliver({KeyEventType::keyDown, platform::keycode::escape, 0});
}

SignalledShortcuts::SignalledShortcuts(runtime::Executor& main, UserDefaults& defaults)
    : GlobalShortcutStore(defaults), main_(main), self_(std::make_shared<SignalledShortcuts*>(this)) {}

SignalledShortcuts::~SignalledShortcuts() = default;

void SignalledShortcuts::trigger(const std::string& name) {
    // A weak reference lets the posted job find the store gone and do nothing.
    std::weak_ptr<SignalledShortcuts*> self = self_;
    main_.post([self, name] {
        if (auto shortcuts = self.lock()) (*shortcuts)->fire(name);
    });
}

}  // namespace lark::linux_
