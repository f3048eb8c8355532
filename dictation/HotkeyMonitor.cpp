/*
 * Turns modifier-flag events into press and release edges and calls the owner's handlers. The
 * tap's callback does no more than post each event to the main executor; there handleOnMain feeds
 * it to the edge detector, and apply notes the time of a press or reports how long the key was
 * held. Around gaps in the tap's running, resync compares the detector with the current modifier
 * state, so a release that went unseen is still reported.
 */
#include "dictation/HotkeyMonitor.hpp"

#include <chrono>

namespace lark {

using platform::KeyEvent;
using platform::KeyEventType;
namespace flag = platform::eventflag;

bool DictationKeyEdge::downFor(std::uint64_t flags, std::int64_t eventKeyCode) const {
    const bool devices = (flags & flag::optionDevices) != 0;
    // With device bits present, the watched key's own bit decides alone. Watching right Option
    // while only left Option is held gives false, although the general Option flag is set.
    if (keyCode == platform::keycode::leftOption && devices) {
        return (flags & flag::leftOptionDevice) != 0;
    }
    if (keyCode == platform::keycode::rightOption && devices) {
        return (flags & flag::rightOptionDevice) != 0;
    }
    const bool option = (flags & flag::option) != 0;
    if (eventKeyCode == keyCode) return option;
    // Another key changed (Shift, the other Option key): it can end a press only by clearing the
    // Option flag, never start one.
    return isDown && option;
}

DictationKeyEdge::Change DictationKeyEdge::update(std::uint64_t flags, std::int64_t eventKeyCode) {
    const bool down = downFor(flags, eventKeyCode);
    // Repeated events for the same state yield nothing, so presses and releases from here
    // alternate.
    if (down == isDown) return Change::none;
    isDown = down;
    return down ? Change::press : Change::release;
}

DictationKeyEdge::Change DictationKeyEdge::resync(std::uint64_t flags) {
    // Key code 0 matches neither Option key, so without device bits a held key counts as down
    // until the Option flag clears.
    if (isDown && !downFor(flags, 0)) {
        isDown = false;
        return Change::release;
    }
    return Change::none;
}

HotkeyMonitor::HotkeyMonitor(runtime::Executor& main, runtime::Clock& clock,
                             platform::KeyEventSource& source, platform::Permissions& permissions,
                             platform::Log& log, std::int64_t keyCode)
    : main_(main),
      clock_(clock),
      source_(source),
      permissions_(permissions),
      log_(log),
      self_(std::make_shared<HotkeyMonitor*>(this)) {
    edge.keyCode = keyCode;
}

HotkeyMonitor::~HotkeyMonitor() { stop(); }

bool HotkeyMonitor::start() {
    if (tap_ && tap_->isEnabled()) return true;
    // Reports a release that was missed while an earlier tap was not running, even if no new tap
    // can be made below.
    resync();
    stop();
    if (!permissions_.listenEventAccess()) {
        log_.error("Event tap not started: Input Monitoring is not granted");
        return false;
    }
    // The tap outlives no monitor: stop() destroys it, and after that its callback never runs.
    auto tap = source_.createTap([this](const KeyEvent& event) { handleTapEvent(event); });
    if (!tap) {
        log_.error("Event tap was rejected");
        return false;
    }
    tap_ = std::move(tap);
    tap_->setEnabled(true);
    log_.info("Event tap started");
    // Catches a key let go between the first check and the moment the tap was enabled.
    resync();
    return true;
}

// Leaves the edge and the press time alone: a key held now stays down until a later resync or
// setKeyCode releases it.
void HotkeyMonitor::stop() {
    if (tap_) tap_->setEnabled(false);
    tap_.reset();
}

void HotkeyMonitor::release() {
    double held = 1.0;
    if (pressedAt_) held = std::chrono::duration<double>(clock_.now() - *pressedAt_).count();
    // Cleared before the handler runs, so one press time is never reported twice. edge.isDown is
    // not touched here; callers update it themselves.
    pressedAt_.reset();
    if (onRelease) onRelease(held);
}

void HotkeyMonitor::apply(DictationKeyEdge::Change change) {
    switch (change) {
        case DictationKeyEdge::Change::press:
            pressedAt_ = clock_.now();
            if (onPress) onPress();
            break;
        case DictationKeyEdge::Change::release:
            release();
            break;
        case DictationKeyEdge::Change::none:
            break;
    }
}

void HotkeyMonitor::setKeyCode(std::int64_t keyCode) {
    if (keyCode == edge.keyCode) return;
    if (edge.isDown) {
        // Marked up before the handler runs, so isKeyDown already answers false there, while
        // keyCode still names the old key.
        edge.isDown = false;
        release();
    }
    edge.keyCode = keyCode;
}

void HotkeyMonitor::handleTapEvent(const KeyEvent& event) {
    std::weak_ptr<HotkeyMonitor*> self = self_;
    // The task holds a copy of the event and only a weak reference, so one that runs after the
    // monitor is gone does nothing.
    main_.post([self, event] {
        if (auto monitor = self.lock()) (*monitor)->handleOnMain(event);
    });
}

void HotkeyMonitor::handleOnMain(const KeyEvent& event) {
    switch (event.type) {
        case KeyEventType::tapDisabledByTimeout:
        case KeyEventType::tapDisabledByUserInput:
            log_.error("Event tap disabled by the system, re-enabling");
            // Enabled before the state is read: a key let go after the reading then arrives as an
            // ordinary event.
            if (tap_) tap_->setEnabled(true);
            resync();
            break;
        case KeyEventType::keyDown:
            if (event.keyCode == platform::keycode::escape && onEscape) onEscape();
            break;
        case KeyEventType::flagsChanged:
            apply(edge.update(event.flags, event.keyCode));
            break;
    }
}

void HotkeyMonitor::resync() { apply(edge.resync(source_.currentModifierFlags())); }

}  // namespace lark
