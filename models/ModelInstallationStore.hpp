#pragma once
// The installation records: the revision recorded for each installed model, kept in
// installations.json in the models folder as {"revisions":{"whisper":"…","qwen":"…"}}.
// Entries under keys that name no model are carried along unchanged.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/ModelCatalog.hpp"

namespace lark {

struct ModelInstallationStore {
    std::map<std::string, std::string> revisions;  // raw model id -> revision
    bool operator==(const ModelInstallationStore&) const = default;

    std::optional<std::string> revision(ModelID id) const;
    void record(ModelID id, std::string revision);
    void forget(ModelID id);

    // The models folder's installations.json.
    static std::filesystem::path defaultLocation();

    // None unless the JSON is an object whose required "revisions" maps strings to strings.
    static std::optional<ModelInstallationStore> decode(const nlohmann::json& json);
    nlohmann::json encode() const;

    // The records in the file; empty when it is missing, cannot be read or is not of the form.
    static ModelInstallationStore read(const std::filesystem::path& url);
    // Creates the folder of `url`, then writes the records compact and atomically. Throws
    // std::system_error when the folder cannot be made or the file cannot be written.
    void save(const std::filesystem::path& url) const;
};

}  // namespace lark
