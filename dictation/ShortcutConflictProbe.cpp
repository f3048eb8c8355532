/*
 * Tries each set shortcut as a system hot key and reads the status, so the answer comes from the
 * system itself. Our own shortcuts stay off for the whole loop, and a scope guard restores the
 * switch on leaving. The signature function registers nothing: it turns the two current
 * combinations into text that can be compared.
 */
#include "dictation/ShortcutConflictProbe.hpp"

#include <fmt/format.h>

namespace lark {

namespace {

// Packs four characters with the first in the highest byte: "LKPR" gives 0x4C4B5052. Going through
// uint8_t keeps a negative char from spreading its sign into the higher bytes.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr platform::HotKeyID probeID{fourCharCode("LKPR"), 1};

// Puts the enable switch back when the probe ends, also when a step throws.
class RestoreEnabled {
public:
    explicit RestoreEnabled(platform::GlobalShortcuts& shortcuts)
        : shortcuts_(shortcuts), wasEnabled_(shortcuts.isEnabled()) {}
    ~RestoreEnabled() { shortcuts_.setEnabled(wasEnabled_); }
    RestoreEnabled(const RestoreEnabled&) = delete;
    RestoreEnabled& operator=(const RestoreEnabled&) = delete;

private:
    platform::GlobalShortcuts& shortcuts_;
    bool wasEnabled_;
};

std::string signaturePart(const std::optional<platform::Shortcut>& shortcut) {
    if (!shortcut) return "-";
    return fmt::format("{}:{}", shortcut->keyCode, shortcut->modifiers);
}

}  // namespace

std::set<std::string> ShortcutConflictProbe::check(std::span<const platform::ShortcutName> names) {
    RestoreEnabled restore(shortcuts_);
    shortcuts_.setEnabled(false);
    std::set<std::string> taken;
    for (const auto& name : names) {
        const auto shortcut = shortcuts_.shortcut(name);
        if (!shortcut) continue;
        const auto result = probe_.registerHotKey(shortcut->keyCode, shortcut->modifiers, probeID);
        if (result.status == platform::hotkeystatus::exists) {
            taken.emplace(name.name);
            log_.error(fmt::format("Hotkey taken by another app: {}", name.name));
        } else if (result.status != platform::hotkeystatus::ok) {
            taken.emplace(name.name);
            log_.error(fmt::format("Hotkey registration failed: {} status {}", name.name, result.status));
        } else {
            // Given back at once: probeID serves every name, and a combination left registered
            // would stay held by the probe.
            if (result.reference) probe_.unregisterHotKey(*result.reference);
            log_.info(fmt::format("Hotkey available: {}", name.name));
        }
    }
    return taken;
}

// With key code 49 and modifiers 2048 for the first and nothing set for the second, this gives
// "49:2048|-".
std::string shortcutSignature(const platform::GlobalShortcuts& shortcuts) {
    return signaturePart(shortcuts.shortcut(platform::shortcuts::commandPalette)) + "|" +
           signaturePart(shortcuts.shortcut(platform::shortcuts::rewriteSelection));
}

}  // namespace lark
