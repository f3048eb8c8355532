#pragma once
// The seven settings the user changes in the settings window and the setup flow records, kept in
// settings.json in the application's folder. The file is read once, when the store is made, and
// written whole after every assignment, also of an unchanged value. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/JsonFile.hpp"
#include "base/Localization.hpp"
#include "base/SpeechChoice.hpp"
#include "runtime/Observable.hpp"

namespace lark {

// The key that starts and ends dictation. Stored under its case name.
enum class DictationKey : std::uint8_t { rightOption, leftOption };

// The virtual key code of that Option key: 61 right, 58 left.
int keyCode(DictationKey key);
std::string_view caseName(DictationKey key);
std::optional<DictationKey> dictationKeyNamed(std::string_view name);
std::span<const DictationKey> allDictationKeys();

// One setting: observable like every field of the application model (an equal value notifies
// nobody, a different one notifies its observers), and saved by its store after every assignment.
template <class T>
class Setting {
public:
    Setting(T initial, std::function<void()> save)
        : value_(std::move(initial)), save_(std::move(save)) {}
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    const T& get() const { return value_.get(); }
    const T& operator()() const { return value_.get(); }

    // Stores the value, tells the observers when it changed, then saves the whole file.
    void set(T value) {
        value_.set(std::move(value));
        save_();
    }
    Setting& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    [[nodiscard]] runtime::Connection observe(std::function<void(const T&)> fn) {
        return value_.observe(std::move(fn));
    }

private:
    friend class SettingsStore;
    // Takes a value read from the file, before anyone observes; saves nothing.
    void load(T value) { value_.set(std::move(value)); }

    runtime::Observable<T> value_;
    std::function<void()> save_;
};

class SettingsStore {
public:
    // What settings.json holds; the defaults are the settings of a first start.
    struct Stored {
        SpeechChoice language = SpeechChoice::automatic;
        bool polishEnabled = true;
        bool launchAtLogin = false;
        DictationKey dictationKey = DictationKey::rightOption;
        bool systemAudioInMeetings = false;
        SpeechChoice translateTarget = SpeechChoice::english;
        bool setupCompleted = false;
        bool operator==(const Stored&) const = default;

        // None unless every required key holds a value of its type and every enumeration one of
        // its stored names; "setupCompleted" may be missing or null. Other keys are ignored.
        static std::optional<Stored> decode(const nlohmann::json& json);
        nlohmann::json encode() const;
    };

    // Reads settings.json from the application's folder, creating the folder. A file that is
    // missing or cannot be read or decoded gives all seven defaults; such a file is kept beside
    // the new one as "settings.json.invalid" when the first assignment writes the file again.
    SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& url() const { return file_.path(); }

    Setting<SpeechChoice> language;
    Setting<bool> polishEnabled;
    Setting<bool> launchAtLogin;
    Setting<DictationKey> dictationKey;
    Setting<bool> systemAudioInMeetings;
    Setting<SpeechChoice> translateTarget;
    Setting<bool> setupCompleted;

    Stored stored() const;
    // Writes the seven current values to settings.json, whole and atomically. Every assignment
    // calls it; a failure is ignored (the values in memory stay as assigned).
    void save();

private:
    JsonFile file_;
};

}  // namespace lark
