/*
 * Translates between shortcuts and their entries in the user defaults. Reading tells three states
 * apart: no entry, a null entry and an object with two numbers; writing produces the last two.
 */
#include "app/ShortcutStore.hpp"

#include <cstdint>
#include <limits>

namespace lark {

namespace {

// None unless the field is an integer from 0 to 4294967295. Without the range check the cast would
// wrap, turning 4294967296 into 0; 14.0 is refused as a floating-point number.
std::optional<std::uint32_t> unsigned32(const nlohmann::json& object, const char* field) {
    auto it = object.find(field);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string ShortcutStore::key(std::string_view name) {
    return "globalShortcuts." + std::string(name);
}

std::optional<platform::Shortcut> ShortcutStore::shortcut(const platform::ShortcutName& name) const {
    const auto stored = defaults_.value(key(name.name));
    if (!stored) return name.defaultShortcut;
    // Null must not fall through to the default, or a cleared shortcut would come back.
    if (stored->is_null()) return std::nullopt;
    if (stored->is_object()) {
        auto keyCode = unsigned32(*stored, "keyCode");
        auto modifiers = unsigned32(*stored, "modifiers");
        if (keyCode && modifiers) return platform::Shortcut{*keyCode, *modifiers};
    }
    return name.defaultShortcut;
}

bool ShortcutStore::setShortcut(const platform::ShortcutName& name,
                                std::optional<platform::Shortcut> shortcut) {
    // Clearing stores null instead of removing the entry, since shortcut() answers a missing entry
    // with the default.
    nlohmann::json entry = nullptr;
    if (shortcut) entry = {{"keyCode", shortcut->keyCode}, {"modifiers", shortcut->modifiers}};
    return defaults_.set(key(name.name), std::move(entry));
}

}  // namespace lark
