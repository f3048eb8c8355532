#pragma once
// Listening to the keyboard system-wide: a listen-only tap that reports key-down and
// flags-changed events, and the current modifier state. Whether listening is allowed at all is a
// question for Permissions (listenEventAccess).
//
// Everything is in the system's vocabulary: virtual key codes (61 right Option, 58 left Option,
// 53 Escape) and event modifier flags with their device-dependent bits. A tap never blocks, alters
// or swallows input.

#include <cstdint>
#include <functional>
#include <memory>

namespace lark::platform {

namespace keycode {
inline constexpr std::int64_t leftOption = 58;
inline constexpr std::int64_t rightOption = 61;
inline constexpr std::int64_t escape = 53;
}  // namespace keycode

namespace eventflag {
inline constexpr std::uint64_t option = 0x80000;           // either Option key
inline constexpr std::uint64_t leftOptionDevice = 0x20;    // the left Option key itself
inline constexpr std::uint64_t rightOptionDevice = 0x40;   // the right Option key itself
inline constexpr std::uint64_t optionDevices = leftOptionDevice | rightOptionDevice;

// The flags while the left and the right Option key are down or up.
constexpr std::uint64_t forOptionKeys(bool left, bool right) {
    return (left ? leftOptionDevice : 0) | (right ? rightOptionDevice : 0) |
           (left || right ? option : 0);
}
}  // namespace eventflag

enum class KeyEventType : std::uint32_t {
    keyDown = 10,
    flagsChanged = 12,
    // The system switched the tap off (its callback was too slow, or user input did it).
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

struct KeyEvent {
    KeyEventType type = KeyEventType::keyDown;
    std::int64_t keyCode = 0;
    std::uint64_t flags = 0;
    bool operator==(const KeyEvent&) const = default;
};

// An installed tap. Destroying it removes it; once the destructor has returned, its callback does
// not run again.
class KeyEventTap {
public:
    virtual ~KeyEventTap() = default;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
};

class KeyEventSource {
public:
    using Callback = std::function<void(const KeyEvent&)>;

    virtual ~KeyEventSource() = default;

    // The modifier flags of the keyboard's combined state now.
    virtual std::uint64_t currentModifierFlags() = 0;

    // Installs a listen-only tap for key-down and flags-changed events; it starts disabled. Null when
    // the system refuses. The callback runs on a thread of the tap, one event at a time, in order;
    // it must only hand the event on.
    virtual std::unique_ptr<KeyEventTap> createTap(Callback callback) = 0;
};

}  // namespace lark::platform
