#pragma once
// The download manager: knows for each model whether it is installed, current, being downloaded
// or waiting, and runs the downloads of the Whisper speech model and the language model from the
// model hub. A run fetches the requested models one after another, checks each against its exact
// file sizes, records the installed revision in installations.json and publishes progress, a
// status line and a failure text. Flows ask it whether a model may be used right now.
//
// Everything here belongs to the main thread. The listing and the curl downloads run on the
// worker pool; their progress comes back as separate main-thread callbacks. The one state shared
// with the pool is `downloadRun` (its own lock): the user's Cancel calls `downloadRun.cancel()`
// and then cancels `trackedDownload`.
//
// Observation: every field but `downloadRun` is a runtime::Observable. Assigning an equal value
// stores without notifying, a different one notifies, an in-place change always notifies.
//
// The manager must outlive its runs: the application keeps it for the life of the process.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Localization.hpp"
#include "models/DownloadRun.hpp"
#include "models/ModelCatalog.hpp"
#include "models/ModelHubClient.hpp"
#include "models/ModelInstallationStore.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/HttpClient.hpp"
#include "platform/SpeechToolkit.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Runtime.hpp"

namespace lark {

// What a model is on disk and in the records.
enum class InstallStatus : std::uint8_t { notInstalled, current, outdated };

class ModelDownloadManager {
public:
    // The language model's repository on the hub, and the one of the Whisper tokenizer.
    static constexpr std::string_view qwenRepository = "mlx-community/Qwen3-4B-Instruct-2507-4bit";
    static constexpr std::string_view whisperTokenizerRepository = "openai/whisper-large-v3";
    // Pause between the attempts to delete a failed model's folder.
    static constexpr runtime::Duration discardRetryDelay = std::chrono::milliseconds(200);
    static constexpr int discardAttempts = 5;

    static constexpr TextPair downloadingWhisperText{"Downloading Whisper", "Whisper wird geladen"};
    static constexpr TextPair downloadingQwenText{"Downloading writing model",
                                                  "Schreibmodell wird geladen"};
    static constexpr TextPair readyText{"Ready", "Bereit"};

    struct Ports {
        platform::HttpClient& http;
        platform::ProcessLauncher& launcher;
        platform::SpeechToolkit& toolkit;
    };

    // `hubBase` is the model hub's address, ending in "/". `recommendation` is the Whisper
    // component's device recommendation; `tables` the exact sizes of the installed check.
    ModelDownloadManager(runtime::Runtime runtime, std::string hubBase, Ports ports,
                         WhisperRecommendationSource recommendation,
                         ModelFileTables tables = ModelFileTables::standard(),
                         CurlTuning tuning = {});
    // Cancels a run still in progress (its curl child is killed).
    ~ModelDownloadManager();
    ModelDownloadManager(const ModelDownloadManager&) = delete;
    ModelDownloadManager& operator=(const ModelDownloadManager&) = delete;

    // --- observable state ------------------------------------------------------------------------
    runtime::Observable<double> fraction{0.0};  // overall progress of the current or last run
    runtime::Observable<std::string> status;    // the run's status line
    runtime::Observable<bool> isRunning{false};
    runtime::Observable<std::optional<std::string>> lastError;  // of the last failed run or removal
    runtime::Observable<std::optional<std::string>> progressDetail;  // "1.2 GB of 2.26 GB"
    runtime::Observable<bool> isReady{false};  // both required models installed and current
    runtime::Observable<std::vector<ModelID>> missingIDs;   // whisper, qwen order
    runtime::Observable<std::vector<ModelID>> outdatedIDs;  // whisper, qwen order
    runtime::Observable<std::map<ModelID, std::int64_t>> exactByteCounts;
    runtime::Observable<std::optional<ModelID>> failedModelID;  // whom lastError is about
    runtime::Observable<ModelInstallationStore> installations;
    // The model the run works on; stays set after it finished until the next starts or the run
    // ends.
    runtime::Observable<std::optional<ModelID>> activeModel;
    // The model whose files are being fetched; cleared once they passed the exact-size check.
    runtime::Observable<std::optional<ModelID>> downloadingID;
    runtime::Observable<std::set<ModelID>> queued;  // requested, not started yet
    runtime::Observable<double> activePortion{0.0};  // progress of the active model alone
    // The cancellation flag and curl child of every run; never replaced. Not observable.
    DownloadRun downloadRun;
    // The task of the run in progress, which Cancel cancels; empty when none.
    runtime::Observable<runtime::TaskHandle> trackedDownload;

    // --- records and lists -----------------------------------------------------------------------
    // Reads installations.json, records the current revision of installed models that have
    // none (saving when it did), then refresh().
    void load();
    // Recomputes missingIDs, outdatedIDs and isReady.
    void refresh();

    InstallStatus installStatus(ModelID id) const;
    // How the model is shown in the setup window and on the models page.
    ModelState state(ModelID id) const;
    // Whether a flow may load the model now: installed, and not waiting or active in a run.
    bool isUsable(ModelID id) const;
    // The model's known exact download size, formatted.
    std::optional<std::string> exactSizeText(ModelID id) const;
    // lastError when it is about that model.
    std::optional<std::string> failureMessage(ModelID id) const;
    // The field progressDetail while that model is the run's active model.
    std::optional<std::string> progressDetailFor(ModelID id) const;

    // Asks the hub for both models' exact sizes; a failed query keeps the old count.
    runtime::Task<> refreshSizes();
    // Deletes the model's files and its record; a failure shows in lastError.
    void remove(ModelID id);

    // --- jobs: one run each ----------------------------------------------------------------------
    runtime::Task<> download(ModelID id);  // that model, no deletion first
    runtime::Task<> update(ModelID id);    // that model, deleted first when outdated
    runtime::Task<> downloadMissing();     // missingIDs as they are when it starts
    runtime::Task<> updateOutdated();      // outdatedIDs as they are when it starts
    // The setup window's run: every required model that is not current, outdated ones deleted
    // first, as the tracked task.
    runtime::Task<> downloadMissingForSetup();
    // Runs `operation` as the tracked task (stored in trackedDownload) and waits for it;
    // cancelling the waiting task cancels it too. Does nothing while a run is in progress, so
    // that Cancel always reaches the running one.
    runtime::Task<> runTracked(runtime::Task<> operation);
    // One run of `ids`, whisper first, then qwen; `update` deletes an outdated model first.
    // Returns at once while a run is in progress or when ids is empty. Never throws: the
    // outcome is in the fields.
    runtime::Task<> runQueue(std::vector<ModelID> ids, bool update);

    // --- the hub ---------------------------------------------------------------------------------
    // The sum of the listed sizes; none when the listing fails or the sum is below 1.
    runtime::Task<std::optional<std::int64_t>> remoteByteCount(std::string repository,
                                                                std::optional<std::string> subpath);
    // The two Whisper tokenizer files of the listing; DownloadError unless both are listed.
    runtime::Task<std::vector<HuggingFaceFile>> tokenizerListing();
    // done + " of " + total, both formatted in the current locale.
    static std::string byteProgressText(std::int64_t done, std::int64_t total);

    // --- the catalogue ---------------------------------------------------------------------------
    const ModelCatalog& catalog() const { return catalog_; }
    bool isInstalled(ModelID id) const { return catalog_.isInstalled(id); }
    bool hasStaleWhisperVariant() const { return catalog_.hasStaleWhisperVariant(); }
    std::string currentRevision(ModelID id) const { return catalog_.currentRevision(id); }
    std::string preferredWhisperVariant() const { return catalog_.preferredWhisperVariant(); }
    std::string failureText(std::optional<ModelID> id) const { return catalog_.failureText(id); }
    static std::filesystem::path modelsDirectory() { return ModelCatalog::modelsDirectory(); }
    static std::filesystem::path whisperModelFolder(const std::filesystem::path& base,
                                                    std::string_view variant) {
        return ModelCatalog::whisperModelFolder(base, variant);
    }
    static std::filesystem::path whisperTokenizerFolder(const std::filesystem::path& base) {
        return ModelCatalog::whisperTokenizerFolder(base);
    }
    static bool hasFiles(ModelID id) { return ModelCatalog::hasFiles(id); }
    static void deleteFiles(ModelID id) { ModelCatalog::deleteFiles(id); }

    // Applies a progress report of a model's download (late reports of another model are
    // dropped). Main thread.
    void reportProgress(ModelID id, const std::vector<ModelID>& ids,
                        std::optional<std::int64_t> bytesDone,
                        std::optional<std::int64_t> byteTotal, double reported);
    // Deletes a failed model's files (a few attempts) and its record; errors are ignored.
    runtime::Task<> discardPartialDownload(ModelID id);

private:
    runtime::Task<> runModel(ModelID id, std::vector<ModelID> ids, bool update);
    runtime::Task<> downloadModel(ModelID id, std::vector<ModelID> ids);
    runtime::Task<> downloadWhisper(std::vector<ModelID> ids);
    runtime::Task<> downloadQwen(std::vector<ModelID> ids);
    // Fetches the files one after another into `folder`; returns the offset after them.
    runtime::Task<std::int64_t> fetchFiles(ModelID id, std::vector<ModelID> ids,
                                           std::string repository,
                                           std::vector<HuggingFaceFile> files,
                                           std::filesystem::path folder, std::int64_t offset,
                                           std::int64_t total);
    // The size the installed check wants of the file at `destination`; none for a file it does
    // not check.
    std::optional<std::int64_t> catalogueSize(const std::filesystem::path& destination) const;
    // Back to idle after a run, then load().
    void reset();
    void saveInstallations() const;
    void recordByteTotal(ModelID id, std::int64_t total);

    runtime::Runtime runtime_;
    platform::SpeechToolkit& toolkit_;
    ModelCatalog catalog_;
    ModelHubClient client_;
    // Progress callbacks hold it weakly: a report that arrives after the manager went is dropped.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace lark
