#pragma once
// The dictation key: watches the right or left Option key system-wide through a listen-only tap,
// turns the modifier changes into clean press and release edges with the time the key was held,
// and reports Escape. What an edge means is decided by the owner's handlers, which run on the main
// executor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/KeyEventTap.hpp"
#include "platform/Log.hpp"
#include "platform/Permissions.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Executor.hpp"

namespace lark {

// Whether the watched Option key is down, from the modifier flags of the events.
struct DictationKeyEdge {
    enum class Change { none, press, release };

    std::int64_t keyCode = platform::keycode::rightOption;  // 61 right Option, 58 left Option
    bool isDown = false;

    // For a flags-changed event. With the device bits present the two Option keys are told apart;
    // without them, the event's own key code decides, and an event of another key keeps the watched
    // key down for as long as the Option flag stays set.
    Change update(std::uint64_t flags, std::int64_t eventKeyCode);
    // For the current modifier state when the tap (re)starts: a release or nothing, never a press.
    Change resync(std::uint64_t flags);

private:
    bool downFor(std::uint64_t flags, std::int64_t eventKeyCode) const;
};

class HotkeyMonitor {
public:
    HotkeyMonitor(runtime::Executor& main, runtime::Clock& clock, platform::KeyEventSource& source,
                  platform::Permissions& permissions, platform::Log& log,
                  std::int64_t keyCode = platform::keycode::rightOption);
    ~HotkeyMonitor();
    HotkeyMonitor(const HotkeyMonitor&) = delete;
    HotkeyMonitor& operator=(const HotkeyMonitor&) = delete;

    std::function<void()> onPress;
    std::function<void(double heldSeconds)> onRelease;
    std::function<void()> onEscape;

    // The watched key and whether it is down. Owners change the key through setKeyCode.
    DictationKeyEdge edge;

    // Installs the tap unless it runs already; true when it runs. Without Input Monitoring
    // (listen-event access) no tap is made.
    bool start();
    // Removes the tap.
    void stop();
    // Ends the current press: onRelease with the time held (1 s when no press time is known).
    void release();
    void apply(DictationKeyEdge::Change change);

    // Watches another key. A watched key that is down is released first, so the owner sees a
    // normal release. The tap is left as it is; call start afterwards.
    void setKeyCode(std::int64_t keyCode);
    std::int64_t keyCode() const { return edge.keyCode; }
    bool isKeyDown() const { return edge.isDown; }
    bool isTapInstalled() const { return tap_ != nullptr; }

    // The tap's callback, on the tap's thread: hands the event to the main executor.
    void handleTapEvent(const platform::KeyEvent& event);

private:
    void handleOnMain(const platform::KeyEvent& event);
    void resync();

    runtime::Executor& main_;
    runtime::Clock& clock_;
    platform::KeyEventSource& source_;
    platform::Permissions& permissions_;
    platform::Log& log_;
    std::optional<runtime::TimePoint> pressedAt_;
    std::unique_ptr<platform::KeyEventTap> tap_;
    // Work posted to the main executor runs only while the monitor lives.
    std::shared_ptr<HotkeyMonitor*> self_;
};

}  // namespace lark
