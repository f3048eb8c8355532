/*
 * Keeps the shortcut combinations in the user defaults and the handlers in memory, and joins the
 * two by name. A stored entry is checked on each read, so a malformed one falls back to the
 * default without being rewritten. Each change of state ends in changed(), after which a derived
 * component can read wanted() again.
 */
#include "app/GlobalShortcutStore.hpp"

#include <cstdint>
#include <limits>

namespace lark {

namespace {

// Signed and unsigned JSON integers are read apart, so a huge unsigned value is not forced through
// int64. 4294967295 passes; 4294967296, -1 and 3.0 give nullopt.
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

std::string GlobalShortcutStore::key(std::string_view name) {
    return "globalShortcuts." + std::string(name);
}

std::optional<platform::Shortcut> GlobalShortcutStore::shortcut(const platform::ShortcutName& name) const {
    const auto stored = defaults_.value(key(name.name));
    if (!stored) return name.defaultShortcut;
    if (stored->is_null()) return std::nullopt;
    if (stored->is_object()) {
        auto keyCode = unsigned32(*stored, "keyCode");
        auto modifiers = unsigned32(*stored, "modifiers");
        // Both fields must be valid: a good keyCode beside a modifiers of -1 yields the default,
        // not half a combination.
        if (keyCode && modifiers) return platform::Shortcut{*keyCode, *modifiers};
    }
    return name.defaultShortcut;
}

void GlobalShortcutStore::setShortcut(const platform::ShortcutName& name,
                                      std::optional<platform::Shortcut> shortcut) {
    // Clearing stores null instead of removing the entry, since a missing entry would bring the
    // default back.
    nlohmann::json entry = nullptr;
    if (shortcut) entry = {{"keyCode", shortcut->keyCode}, {"modifiers", shortcut->modifiers}};
    // A failed write keeps the combination for this run; the next write of the defaults retries.
    defaults_.set(key(name.name), std::move(entry));
    changed();
    edits_.emit();
}

void GlobalShortcutStore::onKeyDown(const platform::ShortcutName& name, std::function<void()> handler) {
    handlers_.insert_or_assign(std::string(name.name), std::pair{name, std::move(handler)});
    changed();
}

void GlobalShortcutStore::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    changed();
}

std::vector<GlobalShortcutStore::Wanted> GlobalShortcutStore::wanted() const {
    std::vector<Wanted> out;
    if (!enabled_) return out;
    for (const auto& [name, entry] : handlers_) {
        // A name registered with an empty function stays in the map but claims no keys.
        if (!entry.second) continue;
        if (auto combination = shortcut(entry.first)) out.push_back({name, *combination});
    }
    return out;
}

void GlobalShortcutStore::fire(std::string_view name) {
    auto it = handlers_.find(name);
    if (!enabled_ || it == handlers_.end()) return;
    auto handler = it->second.second;  // it may replace itself
    if (handler) handler();
}

}  // namespace lark
