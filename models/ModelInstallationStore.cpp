/*
 * Keeps model revisions in an in-memory map and converts that map to and from a JSON file. Changes
 * made through record and forget reach the disk only when save rewrites the whole file, so a
 * caller reads, edits and then saves.
 */
#include "models/ModelInstallationStore.hpp"

#include <cerrno>
#include <system_error>

#include "base/AppFolders.hpp"
#include "base/JsonFile.hpp"

namespace lark {

std::optional<std::string> ModelInstallationStore::revision(ModelID id) const {
    const auto it = revisions.find(std::string(rawValue(id)));
    if (it == revisions.end()) return std::nullopt;
    return it->second;
}

void ModelInstallationStore::record(ModelID id, std::string revision) {
    // Assignment through operator[] replaces a revision already held for this model; emplace would
    // keep the old one.
    revisions[std::string(rawValue(id))] = std::move(revision);
}

void ModelInstallationStore::forget(ModelID id) { revisions.erase(std::string(rawValue(id))); }

std::filesystem::path ModelInstallationStore::defaultLocation() {
    return ModelCatalog::modelsDirectory() / "installations.json";
}

std::optional<ModelInstallationStore> ModelInstallationStore::decode(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find("revisions");
    if (it == json.end() || !it->is_object()) return std::nullopt;
    ModelInstallationStore store;
    for (const auto& [key, value] : it->items()) {
        // One value that is not a string rejects the whole document, so {"a":"1","b":2} yields
        // none rather than just "a".
        if (!value.is_string()) return std::nullopt;
        store.revisions.emplace(key, value.get<std::string>());
    }
    return store;
}

nlohmann::json ModelInstallationStore::encode() const {
    return nlohmann::json{{"revisions", revisions}};
}

ModelInstallationStore ModelInstallationStore::read(const std::filesystem::path& url) {
    JsonFile file(url);
    const auto json = file.read();
    if (!json) return {};
    return decode(*json).value_or(ModelInstallationStore{});
}

void ModelInstallationStore::save(const std::filesystem::path& url) const {
    // an error that leaves errno unset is still an error
    auto failure = [](const char* what) {
        return std::system_error(errno != 0 ? errno : EIO, std::generic_category(), what);
    };
    // Cleared so that a stale code from an earlier call is not reported as this failure's cause.
    errno = 0;
    if (!folders::createPrivateFolder(url.parent_path())) {
        throw failure("cannot create the folder of installations.json");
    }
    const auto text = encode().dump();
    // Cleared again, since creating the folder may have set errno even though it succeeded.
    errno = 0;
    if (!writeFileAtomically(url, text)) throw failure("cannot write installations.json");
}

}  // namespace lark
