#pragma once
// What the application knows about its on-device models before anything is downloaded or
// loaded: the model identities, the catalogue shown to the user, the states a model is shown in,
// the models folder and its layout, the exact file sizes that make a model installed, the choice
// of the Whisper variant for this computer, a Whisper variant left over from an earlier choice,
// the revision recorded for each installed model and the removal of a model's files.
//
// Layout under the models folder:
//   installations.json                  the installation records (ModelInstallationStore)
//   Whisper/models/<repository>/openai_whisper-<variant>/   one Whisper variant
//   Whisper/models/openai/whisper-large-v3/                 the Whisper tokenizer
//   Qwen3-4B-Instruct-2507-4bit/        the language model
//   Diarization/                        the speaker-diarisation model (filled by the toolkit)
//   Parakeet/, parakeet-ultra-coreml/   the toolkit's Parakeet model, and its older location
//
// A model counts as installed when every expected file exists with exactly its expected size;
// only file attributes are read, never contents.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SpeechComponent.hpp"
#include "platform/SpeechToolkit.hpp"

namespace lark {

// The models, stored and keyed by their raw values "parakeet", "whisper" and "qwen".
enum class ModelID : std::uint8_t { parakeet, whisper, qwen };

std::string_view rawValue(ModelID id);
// The model with that raw value; none for any other text.
std::optional<ModelID> modelIDFromRawValue(std::string_view raw);
// parakeet, whisper, qwen: the order in which the records are brought up to date.
std::span<const ModelID> allModelIDs();

// One entry of the catalogue shown to the user.
struct ModelInfo {
    ModelID id;
    std::string name;
    std::string role;    // in the interface language of the moment the catalogue was built
    std::string size;    // empty: the size shown is the exact download size from the model hub
    std::string symbol;  // name of the symbol image
    double progressWeight;  // the model's share of the progress of a download run
    bool operator==(const ModelInfo&) const = default;
};

// How a model is shown.
struct ModelState {
    enum class Kind : std::uint8_t { downloading, ready, updateAvailable, waiting, missing };
    Kind kind = Kind::missing;
    double progress = 0;  // 0 to 1; only meaningful while downloading

    static ModelState downloading(double progress) { return {Kind::downloading, progress}; }
    static ModelState ready() { return {Kind::ready}; }
    static ModelState updateAvailable() { return {Kind::updateAvailable}; }
    static ModelState waiting() { return {Kind::waiting}; }
    static ModelState missing() { return {Kind::missing}; }

    // Equal in case, and for downloading also in progress.
    bool operator==(const ModelState& other) const {
        return kind == other.kind && (kind != Kind::downloading || progress == other.progress);
    }
};

// One expected file of a model folder: its path relative to the folder and its exact size.
struct ExpectedFile {
    std::string path;
    std::int64_t size;
    bool operator==(const ExpectedFile&) const = default;
};
using ExpectedFiles = std::vector<ExpectedFile>;

// The exact sizes the installed check compares against. The application uses standard();
// download tests give small tables of their own.
struct ModelFileTables {
    ExpectedFiles whisperTurbo;      // every Whisper variant but the 626MB one
    ExpectedFiles whisper626MB;      // a variant that is or ends with "large-v3-v20240930_626MB"
    ExpectedFiles whisperTokenizer;  // the tokenizer folder
    ExpectedFiles qwen;              // the language model's folder

    const ExpectedFiles& whisperVariantFiles(std::string_view variant) const;
    // The published models' sizes, built once.
    static const ModelFileTables& standard();
};

// The Whisper component's recommendation for this computer: the variants it supports here and
// its default variant. Asked afresh by every caller; the application connects it to the
// component, tests to a value of their own.
using WhisperDeviceRecommendation = platform::DeviceRecommendation;
using WhisperRecommendationSource = std::function<WhisperDeviceRecommendation()>;

// The size, in bytes, of the regular file at `path`; 0 when nothing is there, when it is not a
// regular file (a folder, a link) or its attributes cannot be read.
std::int64_t fileSize(const std::filesystem::path& path);
// How the installed check reads a file's size: fileSize, or what a test puts in its place.
using FileSizeReader = std::function<std::int64_t(const std::filesystem::path&)>;

class ModelCatalog {
public:
    // The model-hub repository of the Whisper variants; the local layout repeats it as folders.
    static constexpr std::string_view whisperModelRepository = "argmaxinc/whisperkit-coreml";
    static constexpr std::string_view whisperVariantPrefix = "openai_whisper-";
    static constexpr std::string_view turboVariant = "large-v3-v20240930_turbo";
    static constexpr std::string_view compactVariant = "large-v3-v20240930_626MB";

    // Folders directly under the models folder.
    static constexpr std::string_view whisperFolderName = "Whisper";
    static constexpr std::string_view qwenFolderName = "Qwen3-4B-Instruct-2507-4bit";
    static constexpr std::string_view diarizationFolderName = "Diarization";
    static constexpr std::string_view parakeetFolderName = "Parakeet";
    static constexpr std::string_view legacyParakeetFolderName = "parakeet-ultra-coreml";

    static constexpr std::string_view parakeetRevision = "ultra-int8-1";
    static constexpr std::string_view qwenRevision = "Qwen3-4B-Instruct-2507-4bit-1";

    ModelCatalog(WhisperRecommendationSource recommendation, platform::SpeechToolkit& toolkit,
                 ModelFileTables tables = ModelFileTables::standard(),
                 FileSizeReader sizeOf = fileSize);
    ModelCatalog(const ModelCatalog&) = delete;
    ModelCatalog& operator=(const ModelCatalog&) = delete;

    // --- what depends on this computer's Whisper recommendation --------------------------------
    // The catalogue: Whisper, then the language model. Built at the first call and fixed from
    // then on (its Whisper name and role texts stay as they were then).
    const std::vector<ModelInfo>& catalog() const;
    // The catalogue entry of the model; none for parakeet.
    std::optional<ModelInfo> info(ModelID id) const;
    // The message shown on a model whose download failed. Main thread.
    std::string failureText(std::optional<ModelID> id) const;
    // The same when what failed was the hub's listing, which could not be read as one.
    std::string listingFailureText(std::optional<ModelID> id) const;
    // The same when a file grew past the size it may have and its transfer was stopped.
    std::string oversizeFailureText(std::optional<ModelID> id) const;

    WhisperDeviceRecommendation recommendation() const;
    std::string preferredWhisperVariant() const;
    const ModelFileTables& tables() const { return tables_; }

    bool isInstalled(ModelID id) const;
    // A Whisper variant folder other than the preferred variant's is in the repository folder.
    bool hasStaleWhisperVariant() const;
    // The revision recorded when the model is installed now.
    std::string currentRevision(ModelID id) const;

    // --- what depends on nothing but the file system ---------------------------------------------
    // The models folder, created (private to the user) when it is missing; a failure to create
    // it is ignored.
    static std::filesystem::path modelsDirectory();
    // base/models/<repository>/openai_whisper-<variant>; a variant that already starts with the
    // prefix is not prefixed again.
    static std::filesystem::path whisperModelFolder(const std::filesystem::path& base,
                                                    std::string_view variant);
    // base/models/openai/whisper-large-v3.
    static std::filesystem::path whisperTokenizerFolder(const std::filesystem::path& base);
    // "large-v3-v20240930_turbo" when a supported name is it or ends with it, else the 626MB
    // variant likewise, else the fallback.
    static std::string preferredWhisperVariant(std::span<const std::string> supported,
                                               std::string_view fallback);
    // "openai_whisper-" + variant, unless the variant already starts with it.
    static std::string whisperVariantFolderName(std::string_view variant);

    // Every file at folder/path has exactly its size; stops at the first that does not.
    static bool filesMatch(const std::filesystem::path& folder, const ExpectedFiles& expected,
                           const FileSizeReader& sizeOf = fileSize);
    // Whether anything of the model is left in the models folder.
    static bool hasFiles(ModelID id);
    // Removes the file or folder at `path` with everything in it; nothing there is no error.
    // Throws std::filesystem::filesystem_error.
    static void removeIfPresent(const std::filesystem::path& path);
    // Removes the model's folders (for Whisper every variant and the tokenizer; for parakeet its
    // folder, then the older one). Never touches the diarisation folder. Throws like
    // removeIfPresent; for parakeet an error of the first folder stops before the second.
    static void deleteFiles(ModelID id);

private:
    // The model's name (or "The model" / "Das Modell") followed by the text of the language.
    std::string namedText(std::optional<ModelID> id, std::string_view english,
                          std::string_view german) const;

    WhisperRecommendationSource recommendation_;
    platform::SpeechToolkit& toolkit_;
    ModelFileTables tables_;
    FileSizeReader sizeOf_;
    mutable std::once_flag catalogBuilt_;
    mutable std::vector<ModelInfo> catalog_;
};

}  // namespace lark
