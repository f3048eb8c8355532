/*
 * Turns the Alt and Escape keys reported by EvdevKeyboards into platform key events for a
 * callback. A tap follows the two Alt keys itself on the reader thread, while currentModifierFlags
 * opens the devices afresh for each answer. A tap delivers nothing until it is enabled.
 */
#include "platform/linux/EvdevKeyEventSource.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include <linux/input-event-codes.h>

namespace lark::linux_ {

namespace {

using platform::KeyEvent;
using platform::KeyEventType;
namespace flag = platform::eventflag;

class EvdevKeyEventTap final : public platform::KeyEventTap {
public:
    EvdevKeyEventTap(const EvdevKeyboards::Options& options, platform::KeyEventSource::Callback callback)
        : callback_(std::move(callback)) {
        keyboards_.emplace(options, [this](unsigned code, bool down) { key(code, down); });
    }
    ~EvdevKeyEventTap() override { keyboards_.reset(); }  // the reader ends before the callback goes

    // Only delivery stops: the reader keeps running, so left_ and right_ stay current while the
    // tap is disabled.
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }

private:
    // On the reader thread.
    void key(unsigned code, bool down) {
        switch (code) {
        case KEY_ESC:
            if (down) deliver({KeyEventType::keyDown, platform::keycode::escape, flags()});
            break;
        case KEY_LEFTALT:
            // Updated before flags() is called, so the event carries the state after the change:
            // letting go of the left key while the right is down still reports the right one.
            left_ = down;
            deliver({KeyEventType::flagsChanged, platform::keycode::leftOption, flags()});
            break;
        case KEY_RIGHTALT:
            right_ = down;
            deliver({KeyEventType::flagsChanged, platform::keycode::rightOption, flags()});
            break;
        default:
            break;  // no other key is passed on
        }
    }
    std::uint64_t flags() const { return flag::forOptionKeys(left_, right_); }
    void deliver(const KeyEvent& event) {
        // Runs on the reader thread, so the callback must not destroy the tap, whose destructor
        // waits for that thread.
        if (enabled_) callback_(event);
    }

    platform::KeyEventSource::Callback callback_;
    std::atomic<bool> enabled_{false};
    bool left_ = false, right_ = false;  // the reader thread's
    std::optional<EvdevKeyboards> keyboards_;
};

}  // namespace

std::uint64_t EvdevKeyEventSource::currentModifierFlags() {
    const auto held = EvdevKeyboards::survey(options_).held;
    return flag::forOptionKeys(held.count(KEY_LEFTALT) > 0, held.count(KEY_RIGHTALT) > 0);
}

std::unique_ptr<platform::KeyEventTap> EvdevKeyEventSource::createTap(Callback callback) {
    return std::make_unique<EvdevKeyEventTap>(options_, std::move(callback));
}

}  // namespace lark::linux_
