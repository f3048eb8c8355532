/*
 * Answers which models belong on this computer, where their files lie and whether they are
 * complete. The Whisper recommendation picks a variant, and that variant decides the folder, the
 * size table, the recorded revision and the displayed name, so these have to be derived from the
 * same answer. The installed check joins folder and table and compares sizes through sizeOf_. The
 * static functions work on the models folder alone and need no catalog object; the catalogue
 * entries are the one thing built once and kept.
 */
#include "models/ModelCatalog.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "base/AppFolders.hpp"
#include "base/CaseNames.hpp"
#include "base/Localization.hpp"

namespace lark {
namespace fs = std::filesystem;

namespace {

struct IDRow {
    std::string_view name;
};
constexpr std::array<IDRow, 3> idRows{{{"parakeet"}, {"whisper"}, {"qwen"}}};
// Ties the row count to the last enumerator: qwen is 2, and 2 + 1 is 3 rows. A model added after
// qwen must take its place in this assertion, and the rows must keep the order of ModelID.
static_assert(static_cast<std::size_t>(ModelID::qwen) + 1 == idRows.size());
constexpr auto ids = allCases<ModelID>(idRows);

// Comparing the end lets a name with the folder prefix match too:
// "openai_whisper-large-v3-v20240930_626MB" ends with the compact variant.
bool matchesCandidate(std::string_view name, std::string_view candidate) {
    return name.ends_with(candidate);  // also when it is the candidate itself
}

ModelFileTables makeStandardTables() {
    // the three mel-spectrogram files and config.json are the same in both variants
    auto whisper = [](std::int64_t encoder, std::int64_t decoder) {
        return ExpectedFiles{
            {"config.json", 1149},
            {"AudioEncoder.mlmodelc/weights/weight.bin", encoder},
            {"TextDecoder.mlmodelc/weights/weight.bin", decoder},
            {"MelSpectrogram.mlmodelc/weights/weight.bin", 373376},
            {"MelSpectrogram.mlmodelc/model.mil", 10143},
            {"MelSpectrogram.mlmodelc/coremldata.bin", 329},
        };
    };
    return ModelFileTables{
        .whisperTurbo = whisper(1273974400, 343933748),
        .whisper626MB = whisper(421968768, 203199860),
        .whisperTokenizer = {{"tokenizer.json", 2480617}, {"tokenizer_config.json", 282843}},
        .qwen = {{"config.json", 938},
                 {"model.safetensors", 2263022417},
                 {"tokenizer.json", 11422654},
                 {"tokenizer_config.json", 5440}},
    };
}

}  // namespace

std::string_view rawValue(ModelID id) { return rowOf(idRows, id).name; }
std::optional<ModelID> modelIDFromRawValue(std::string_view raw) {
    return caseNamed<ModelID>(idRows, raw);
}
std::span<const ModelID> allModelIDs() { return ids; }

// A fallback variant that is neither of the two named ones is measured against the turbo sizes, so
// it counts as installed only with files of exactly those sizes.
const ExpectedFiles& ModelFileTables::whisperVariantFiles(std::string_view variant) const {
    return matchesCandidate(variant, ModelCatalog::compactVariant) ? whisper626MB : whisperTurbo;
}

const ModelFileTables& ModelFileTables::standard() {
    static const ModelFileTables tables = makeStandardTables();
    return tables;
}

std::int64_t fileSize(const fs::path& path) {
    struct stat st {};
    // lstat looks at a link itself, not at its target, so a linked file reads as 0 and fails
    // against the standard sizes, which are all above 0.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

// The toolkit is held by reference and must outlive the catalog. An empty sizeOf falls back to
// fileSize, so filesMatch has a function to call.
ModelCatalog::ModelCatalog(WhisperRecommendationSource recommendation,
                           platform::SpeechToolkit& toolkit, ModelFileTables tables,
                           FileSizeReader sizeOf)
    : recommendation_(std::move(recommendation)),
      toolkit_(toolkit),
      tables_(std::move(tables)),
      sizeOf_(sizeOf ? std::move(sizeOf) : FileSizeReader(fileSize)) {}

const std::vector<ModelInfo>& ModelCatalog::catalog() const {
    // Callers on several threads build the list once and the others wait for it. Nothing writes
    // catalog_ afterwards, which keeps the returned reference valid for the life of the catalog.
    // If the build throws, the next call tries again.
    std::call_once(catalogBuilt_, [this] {
        const bool turbo = preferredWhisperVariant() == turboVariant;
        catalog_ = {
            {ModelID::whisper, turbo ? "Whisper Large v3 Turbo" : "Whisper Large v3",
             localizedText("Speech recognition", "Spracherkennung"), "", "waveform", 0.4},
            {ModelID::qwen, "Qwen3 4B",
             localizedText("Polish and rewrite", "Glätten und Umschreiben"), "",
             "text.badge.star", 0.6},
        };
    });
    return catalog_;
}

std::optional<ModelInfo> ModelCatalog::info(ModelID id) const {
    for (const auto& entry : catalog()) {
        if (entry.id == id) return entry;
    }
    return std::nullopt;
}

std::string ModelCatalog::failureText(std::optional<ModelID> id) const {
    return namedText(id, " could not be downloaded. Check your connection and try again.",
                     " konnte nicht geladen werden. Prüfe die Verbindung und versuche es erneut.");
}

std::string ModelCatalog::listingFailureText(std::optional<ModelID> id) const {
    return namedText(id, " could not be downloaded: the model hub sent a listing that cannot be used.",
                     " konnte nicht geladen werden: Der Modell-Hub hat eine unbrauchbare Dateiliste "
                     "geschickt.");
}

std::string ModelCatalog::oversizeFailureText(std::optional<ModelID> id) const {
    return namedText(id, " could not be downloaded: the model hub sent more data than a file may hold.",
                     " konnte nicht geladen werden: Der Modell-Hub hat mehr Daten geschickt, als eine "
                     "Datei haben darf.");
}

// No id and an id without a catalogue entry, such as parakeet, both get the general name. The
// texts begin with a space because they are appended directly to the name.
std::string ModelCatalog::namedText(std::optional<ModelID> id, std::string_view english,
                                    std::string_view german) const {
    const auto entry = id ? info(*id) : std::nullopt;
    return localizedText((entry ? entry->name : std::string("The model")) + std::string(english),
                         (entry ? entry->name : std::string("Das Modell")) + std::string(german));
}

// Without a source the result is a default-constructed recommendation, not a failed call of an
// empty function.
WhisperDeviceRecommendation ModelCatalog::recommendation() const {
    return recommendation_ ? recommendation_() : WhisperDeviceRecommendation{};
}

std::string ModelCatalog::preferredWhisperVariant() const {
    const auto r = recommendation();
    return preferredWhisperVariant(r.supported, r.defaultVariant);
}

bool ModelCatalog::isInstalled(ModelID id) const {
    const auto root = modelsDirectory();
    switch (id) {
        case ModelID::parakeet:
            return toolkit_.parakeetModelExists(root / parakeetFolderName);
        case ModelID::whisper: {
            // Read once, so that the folder and the size table belong to the same variant even if
            // the recommendation changes between calls.
            const auto variant = preferredWhisperVariant();
            const auto base = root / whisperFolderName;
            return filesMatch(whisperModelFolder(base, variant),
                              tables_.whisperVariantFiles(variant), sizeOf_) &&
                   filesMatch(whisperTokenizerFolder(base), tables_.whisperTokenizer, sizeOf_);
        }
        case ModelID::qwen:
            return filesMatch(root / qwenFolderName, tables_.qwen, sizeOf_);
    }
    return false;
}

// Looks for a sibling of the preferred folder: with turbo preferred,
// "openai_whisper-large-v3-v20240930_626MB" beside it gives true. A missing repository folder sets
// ec at once, so the loop is skipped and the answer is false. An error in the middle of the
// listing also gives false, even after a match.
bool ModelCatalog::hasStaleWhisperVariant() const {
    const auto repository =
        modelsDirectory() / whisperFolderName / "models" / whisperModelRepository;
    const auto preferred = whisperVariantFolderName(preferredWhisperVariant());
    std::error_code ec;
    fs::directory_iterator it(repository, ec);
    bool stale = false;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(whisperVariantPrefix) && name != preferred) stale = true;
    }
    return stale && !ec;  // a folder that cannot be read lists nothing
}

std::string ModelCatalog::currentRevision(ModelID id) const {
    switch (id) {
        case ModelID::parakeet: return std::string(parakeetRevision);
        // The variant name serves as the revision, so a record made for one variant stops matching
        // when another becomes preferred.
        case ModelID::whisper: return preferredWhisperVariant();
        case ModelID::qwen: return std::string(qwenRevision);
    }
    return {};
}

// Creation is tried on each call, so even the functions that only look or delete leave an existing
// models folder behind when it can be created.
fs::path ModelCatalog::modelsDirectory() {
    auto root = folders::models();
    folders::createPrivateFolder(root);  // a failure shows when the folder is used
    return root;
}

std::string ModelCatalog::whisperVariantFolderName(std::string_view variant) {
    // Makes the call repeatable: "large-v3-v20240930_turbo" gains the prefix once, and the result
    // passes through unchanged.
    if (variant.starts_with(whisperVariantPrefix)) return std::string(variant);
    return std::string(whisperVariantPrefix) + std::string(variant);
}

fs::path ModelCatalog::whisperModelFolder(const fs::path& base, std::string_view variant) {
    return base / "models" / whisperModelRepository / whisperVariantFolderName(variant);
}

fs::path ModelCatalog::whisperTokenizerFolder(const fs::path& base) {
    return base / "models" / "openai" / "whisper-large-v3";
}

std::string ModelCatalog::preferredWhisperVariant(std::span<const std::string> supported,
                                                  std::string_view fallback) {
    // Candidates form the outer loop, so turbo wins even when the 626MB name comes first in the
    // list. What is returned is the bare candidate, not the supported name that matched, which may
    // carry a prefix.
    for (const auto candidate : {turboVariant, compactVariant}) {
        for (const auto& name : supported) {
            if (matchesCandidate(name, candidate)) return std::string(candidate);
        }
    }
    return std::string(fallback);
}

// An empty list of expected files matches any folder, even a missing one. Files in the folder that
// are not expected are not looked at.
bool ModelCatalog::filesMatch(const fs::path& folder, const ExpectedFiles& expected,
                              const FileSizeReader& sizeOf) {
    for (const auto& file : expected) {
        if (sizeOf(folder / file.path) != file.size) return false;
    }
    return true;
}

bool ModelCatalog::hasFiles(ModelID id) {
    const auto root = modelsDirectory();
    auto present = [&](std::string_view name) {
        std::error_code ec;
        // The link itself is examined, so a dangling link still counts as something left;
        // remove_all would remove that link too.
        return fs::exists(fs::symlink_status(root / name, ec));
    };
    switch (id) {
        case ModelID::parakeet:
            return present(parakeetFolderName) || present(legacyParakeetFolderName);
        case ModelID::whisper: return present(whisperFolderName);
        case ModelID::qwen: return present(qwenFolderName);
    }
    return false;
}

void ModelCatalog::removeIfPresent(const fs::path& path) {
    // does not follow links; nothing there removes nothing and is no error
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw fs::filesystem_error("cannot remove", path, ec);
}

void ModelCatalog::deleteFiles(ModelID id) {
    const auto root = modelsDirectory();
    switch (id) {
        case ModelID::parakeet:
            removeIfPresent(root / parakeetFolderName);
            removeIfPresent(root / legacyParakeetFolderName);
            return;
        // The whole folder goes, so removing one variant also takes stale ones and the tokenizer
        // with it.
        case ModelID::whisper: removeIfPresent(root / whisperFolderName); return;
        case ModelID::qwen: removeIfPresent(root / qwenFolderName); return;
    }
}

}  // namespace lark
