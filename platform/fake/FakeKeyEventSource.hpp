#pragma once
// A keyboard for core tests: taps that tests feed with events, the current modifier flags, and a
// switch that makes the system refuse new taps.

#include <memory>
#include <vector>

#include "platform/KeyEventTap.hpp"

namespace lark::fake {

class FakeKeyEventSource final : public platform::KeyEventSource {
public:
    std::uint64_t modifierFlags = 0;
    bool refusesTaps = false;
    int tapsCreated = 0;

    std::uint64_t currentModifierFlags() override { return modifierFlags; }
    std::unique_ptr<platform::KeyEventTap> createTap(Callback callback) override;

    // The tap that is installed now (the last one created and not yet removed).
    bool hasTap() const;
    bool tapEnabled() const;
    // What the system does to a tap: switches it off (the tap's owner is told) or just off, quietly.
    void disableTap(platform::KeyEventType reason = platform::KeyEventType::tapDisabledByTimeout);
    void disableTapQuietly();

    // Delivers an event to the installed, enabled tap, as the tap's thread would.
    void send(const platform::KeyEvent& event);
    void flagsChanged(std::int64_t keyCode, std::uint64_t flags) {
        send({platform::KeyEventType::flagsChanged, keyCode, flags});
    }
    void keyDown(std::int64_t keyCode, std::uint64_t flags = 0) {
        send({platform::KeyEventType::keyDown, keyCode, flags});
    }

private:
    struct State {
        Callback callback;
        bool enabled = false;
        bool removed = false;
    };
    class Tap;
    std::weak_ptr<State> current_;
};

}  // namespace lark::fake
