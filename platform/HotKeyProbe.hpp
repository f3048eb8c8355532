#pragma once
// Registering a system-wide hot key, used to find out whether another application holds a key
// combination. The key code and the Carbon modifier bits are those of GlobalShortcuts.

#include <cstdint>
#include <optional>

namespace lark::platform {

namespace hotkeystatus {
inline constexpr int ok = 0;
inline constexpr int exists = -9878;   // another application holds the combination
inline constexpr int invalid = -9879;  // the combination cannot be registered here
inline constexpr int noKey = -50;      // the key code names no key of this keyboard
}  // namespace hotkeystatus

struct HotKeyID {
    std::uint32_t signature = 0;  // four characters, big-endian
    std::uint32_t id = 0;
};

struct HotKeyRegistration {
    int status = hotkeystatus::ok;
    // Set when the registration took hold; hand it to unregisterHotKey.
    std::optional<std::uint64_t> reference;
};

class HotKeyProbe {
public:
    virtual ~HotKeyProbe() = default;

    virtual HotKeyRegistration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                              HotKeyID id) = 0;
    virtual void unregisterHotKey(std::uint64_t reference) = 0;
};

}  // namespace lark::platform
