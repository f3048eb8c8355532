/*
 * Keeps the whole JSON object in memory: lookups are answered from it, and a change goes into it,
 * then to the file, then to the observers.
 */
#include "base/UserDefaults.hpp"

#include "base/AppFolders.hpp"

namespace lark {

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    auto stored = file_.read();
    // Nothing was read, so the store stays the empty object.
    if (!stored) return;
    if (stored->is_object()) {
        values_ = std::move(*stored);
    } else {
        file_.markInvalid();
    }
}

std::filesystem::path UserDefaults::defaultFile() { return folders::userDefaults() / "defaults.json"; }

std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool UserDefaults::contains(std::string_view key) const { return values_.contains(key); }

bool UserDefaults::set(std::string_view key, nlohmann::json value) {
    std::string name(key);
    if (auto it = values_.find(name); it != values_.end() && *it == value) return true;
    values_[name] = std::move(value);
    const bool saved = save();
    // Emitted even when the write failed, since value() already returns the new value.
    changed_.emit(name);
    return saved;
}

bool UserDefaults::remove(std::string_view key) {
    std::string name(key);
    if (!values_.contains(name)) return true;
    values_.erase(name);
    const bool saved = save();
    changed_.emit(name);
    return saved;
}

bool UserDefaults::save() {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
    return file_.write(values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace lark
