/*
 * Holds key-value pairs in memory and mirrors them to one JSON file. The constructor reads the
 * file once; set() and remove() change the values, save the whole file and then emit the key,
 * while lookups use memory alone.
 */
#include "app/UserDefaults.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace lark {

namespace {

// An empty HOME counts as unset; the current folder then stands in.
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return std::filesystem::current_path();
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    in.close();
    // A failed parse gives a discarded value, which is no object, so broken text and valid JSON
    // such as [1] both end in the rename below.
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    std::error_code ignored;
    std::filesystem::rename(file_, std::filesystem::path(file_.string() + ".corrupt"), ignored);
}

std::filesystem::path UserDefaults::defaultFile() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
        base = config;
    }
    // A relative XDG_CONFIG_HOME is ignored: "conf" leads to .config under the home folder,
    // "/data/conf" to /data/conf/Larkscriber/defaults.json.
    if (base.empty() || !base.is_absolute()) base = homeDirectory() / ".config";
    return base / "Larkscriber" / "defaults.json";
}

std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
    auto it = values_.find(key);
    // None means no entry. A stored null comes back as a JSON null instead, a difference
    // ShortcutStore relies on.
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool UserDefaults::contains(std::string_view key) const { return values_.contains(key); }

bool UserDefaults::set(std::string_view key, nlohmann::json value) {
    std::string name(key);
    // An equal value causes neither a write nor a signal.
    if (auto it = values_.find(name); it != values_.end() && *it == value) return true;
    values_[name] = std::move(value);
    const bool saved = save();
    // Emitted even when saving failed, because the value in memory has changed either way.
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

bool UserDefaults::save() const {
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) return false;
    // Written beside the file and renamed over it: a reader sees the old file or the new one,
    // never a part of one.
    const std::filesystem::path temporary(file_.string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        // With the replace handler, invalid UTF-8 in a string becomes the replacement character;
        // the default handler would throw.
        out << values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        // Pushes out buffered text so that a write error shows in the check below, before the
        // rename.
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temporary, error);
            return false;
        }
    }
    std::filesystem::rename(temporary, file_, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

}  // namespace lark
