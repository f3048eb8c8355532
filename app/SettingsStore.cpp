/*
 * Keeps the settings in step with one JSON file. On construction the parsed JSON passes through
 * Stored::decode, and only a complete result is loaded into the Setting members. After that, an
 * assignment runs save(), which gathers the current values with stored(), encodes them and hands
 * them to the file. Enumerations travel as their case names, not as numbers.
 */
#include "app/SettingsStore.hpp"

#include <array>

#include "base/AppFolders.hpp"
#include "base/CaseNames.hpp"

namespace lark {
namespace {

// The keys' names on screen come from the platform (AppModel::dictationKeyTitle).
struct KeyRow {
    std::string_view name;
    int keyCode;
};

// The rows must stand in the order of DictationKey, because rowOf and caseNamed use the case's
// number as the index: leftOption is case 1, so it finds row 1 and key code 58.
constexpr std::array<KeyRow, 2> keyRows{{
    {"rightOption", 61},
    {"leftOption", 58},
}};

constexpr auto keys = allCases<DictationKey>(keyRows);

// The value under `key` when it is a string naming a case; none otherwise.
template <class Enum>
std::optional<Enum> enumeration(const nlohmann::json& json, const char* key,
                                std::optional<Enum> (*named)(std::string_view)) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return named(it->template get_ref<const std::string&>());
}

// Accepts only a JSON true or false; 1 or "true" gives none.
std::optional<bool> boolean(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

int keyCode(DictationKey key) { return rowOf(keyRows, key).keyCode; }
std::string_view caseName(DictationKey key) { return rowOf(keyRows, key).name; }
std::optional<DictationKey> dictationKeyNamed(std::string_view name) {
    return caseNamed<DictationKey>(keyRows, name);
}
std::span<const DictationKey> allDictationKeys() { return keys; }

std::optional<SettingsStore::Stored> SettingsStore::Stored::decode(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto language = enumeration(json, "language", speechChoiceNamed);
    const auto polish = boolean(json, "polishEnabled");
    const auto launch = boolean(json, "launchAtLogin");
    const auto key = enumeration(json, "dictationKey", dictationKeyNamed);
    const auto systemAudio = boolean(json, "systemAudioInMeetings");
    const auto target = enumeration(json, "translateTarget", speechChoiceNamed);
    // One bad key discards the good ones too: a file with "polishEnabled": 1 yields none, and the
    // constructor then stays with the defaults.
    if (!language || !polish || !launch || !key || !systemAudio || !target) return std::nullopt;

    // Stays false for a missing or null value, while a value of another type, such as 0, still
    // rejects the whole object.
    bool setupCompleted = false;
    if (const auto it = json.find("setupCompleted"); it != json.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        setupCompleted = it->get<bool>();
    }
    return Stored{*language, *polish, *launch, *key, *systemAudio, *target, setupCompleted};
}

nlohmann::json SettingsStore::Stored::encode() const {
    return {
        {"language", caseName(language)},
        {"polishEnabled", polishEnabled},
        {"launchAtLogin", launchAtLogin},
        {"dictationKey", caseName(dictationKey)},
        {"systemAudioInMeetings", systemAudioInMeetings},
        {"translateTarget", caseName(translateTarget)},
        {"setupCompleted", setupCompleted},
    };
}

// The callbacks hold this store's address, which stays right because the store cannot be copied.
// file_ is declared after the settings and so constructed after them; no callback may run before
// that, and Setting's constructor merely keeps its callback.
SettingsStore::SettingsStore()
    : language(Stored{}.language, [this] { save(); }),
      polishEnabled(Stored{}.polishEnabled, [this] { save(); }),
      launchAtLogin(Stored{}.launchAtLogin, [this] { save(); }),
      dictationKey(Stored{}.dictationKey, [this] { save(); }),
      systemAudioInMeetings(Stored{}.systemAudioInMeetings, [this] { save(); }),
      translateTarget(Stored{}.translateTarget, [this] { save(); }),
      setupCompleted(Stored{}.setupCompleted, [this] { save(); }),
      file_(folders::applicationSupport() / "settings.json") {
    folders::createPrivateFolder(file_.path().parent_path());  // a failure shows at the first save
    const auto json = file_.read();
    if (!json) return;  // missing or unreadable: the defaults
    // Valid JSON of another shape, such as [], gets this far and is turned down by decode().
    const auto decoded = Stored::decode(*json);
    if (!decoded) {
        file_.markInvalid();  // all seven defaults, as one group
        return;
    }
    // load() sets a value without calling save(). An assignment here would write the file after
    // the first value, with defaults in place of the six not yet loaded.
    language.load(decoded->language);
    polishEnabled.load(decoded->polishEnabled);
    launchAtLogin.load(decoded->launchAtLogin);
    dictationKey.load(decoded->dictationKey);
    systemAudioInMeetings.load(decoded->systemAudioInMeetings);
    translateTarget.load(decoded->translateTarget);
    setupCompleted.load(decoded->setupCompleted);
}

SettingsStore::Stored SettingsStore::stored() const {
    return Stored{language(),       polishEnabled(),   launchAtLogin(), dictationKey(),
                  systemAudioInMeetings(), translateTarget(), setupCompleted()};
}

void SettingsStore::save() {
    file_.write(stored().encode());  // a write error is ignored; the next assignment tries again
}

}  // namespace lark
