#pragma once
// The user defaults: a small key-value store for preferences that live outside settings.json (the
// global shortcuts, the update preference). One JSON object in a file under
// $XDG_CONFIG_HOME/Larkscriber/, read once when the store is made and written whole and atomically
// after every change. Belongs to the main thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/JsonFile.hpp"
#include "runtime/Observable.hpp"

namespace lark {

class UserDefaults {
public:
    // Reads `file` when it exists. A file that is not a JSON object is kept beside the new one at
    // the first write (as "<name>.invalid").
    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // defaults.json in the user-defaults folder ($XDG_CONFIG_HOME/Larkscriber).
    static std::filesystem::path defaultFile();

    const std::filesystem::path& file() const { return file_.path(); }

    std::optional<nlohmann::json> value(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Stores the value and writes the file. Storing the value a key already has changes nothing and
    // notifies nobody. Returns false when the file could not be written; the value is kept in
    // memory and the next write tries again.
    bool set(std::string_view key, nlohmann::json value);
    // Removes the key (nothing happens when it is absent). Same result as set.
    bool remove(std::string_view key);

    // Called with the key after every change of a value, once it is stored.
    [[nodiscard]] runtime::Connection observe(std::function<void(const std::string& key)> fn) {
        return changed_.connect(std::move(fn));
    }

private:
    bool save();

    JsonFile file_;
    nlohmann::json values_ = nlohmann::json::object();
    runtime::Signal<std::string> changed_;
};

}  // namespace lark
