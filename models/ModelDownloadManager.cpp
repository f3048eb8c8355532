/*
 * Takes models from a request to a recorded installation. The download and update functions gather
 * ids for runQueue, which hands them one by one to runModel; that deletes an outdated copy,
 * fetches the files, has catalog_ check their sizes and records the revision. Failures travel up
 * as exceptions to runQueue, which discards partial files and picks the message. isRunning admits
 * one run at a time, and downloadingID marks the model whose files may be discarded. Each run ends
 * in reset() and load(), where refresh() works out again what is missing, outdated or ready.
 */
#include "models/ModelDownloadManager.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace lark {
namespace fs = std::filesystem;
using runtime::Cancelled;
using runtime::Task;

namespace {

// A listing the hub client could not read: no connection trouble, and not told as one.
bool unusableListing(const std::exception_ptr& failure) {
    // The type held in an exception_ptr can only be learned by throwing it again. The pointer must
    // not be null; runQueue calls this only once a failure was caught. The catch-all keeps other
    // types from escaping.
    try {
        std::rethrow_exception(failure);
    } catch (const HubResponseError& e) {
        return e.kind == HubResponseError::Kind::undecodable;
    } catch (...) {
        return false;
    }
}

bool oversized(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DownloadTooLarge&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The models the application needs, in the order they are listed and fetched.
constexpr std::array<ModelID, 2> requiredModels{ModelID::whisper, ModelID::qwen};

bool contains(const std::vector<ModelID>& ids, ModelID id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The text a failed removal shows: the system's description of what went wrong.
std::string errorDescription(const std::exception& error) {
    // A filesystem_error is a system_error whose what() may also carry the paths; the code's
    // message is the plain reason alone.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return system->code().message();
    }
    return error.what();
}

}  // namespace

ModelDownloadManager::ModelDownloadManager(runtime::Runtime runtime, std::string hubBase,
                                           Ports ports, WhisperRecommendationSource recommendation,
                                           ModelFileTables tables, CurlTuning tuning)
    : runtime_(runtime),
      toolkit_(ports.toolkit),
      catalog_(std::move(recommendation), ports.toolkit, std::move(tables)),
      client_(std::move(hubBase), ports.http, ports.launcher, runtime, tuning) {}

// The flag and the kill end a running transfer, and the second call cancels the task spawned by
// runTracked. A run awaited directly through download() or update() has no handle there, so
// downloadRun is what reaches it.
ModelDownloadManager::~ModelDownloadManager() {
    downloadRun.cancel();
    trackedDownload.get().cancel();
}

// --- records and lists ---------------------------------------------------------------------------

void ModelDownloadManager::saveInstallations() const {
    installations.get().save(ModelInstallationStore::defaultLocation());
}

// Replaces the records in memory with those on disk, then adds one for each complete model that
// has none. An existing record with another revision is left alone, because installStatus needs
// that difference to report the model as outdated.
void ModelDownloadManager::load() {
    installations = ModelInstallationStore::read(ModelInstallationStore::defaultLocation());
    bool recorded = false;
    for (const auto id : allModelIDs()) {
        if (catalog_.isInstalled(id) && !installations->revision(id)) {
            installations.mutate([&](auto& store) { store.record(id, catalog_.currentRevision(id)); });
            recorded = true;
        }
    }
    if (recorded) {
        try {
            saveInstallations();
        } catch (const std::exception&) {
            // the records stay in memory; the next load tries again
        }
    }
    refresh();
}

// Both lists are stored before isReady, so isReady does not turn true while they still name a
// model. Parakeet is not among the required models and has no influence here.
void ModelDownloadManager::refresh() {
    std::vector<ModelID> missing;
    std::vector<ModelID> outdated;
    for (const auto id : requiredModels) {
        switch (installStatus(id)) {
            case InstallStatus::notInstalled: missing.push_back(id); break;
            case InstallStatus::outdated: outdated.push_back(id); break;
            case InstallStatus::current: break;
        }
    }
    const bool ready = missing.empty() && outdated.empty();
    missingIDs = std::move(missing);
    outdatedIDs = std::move(outdated);
    isReady = ready;
}

// Complete files without a record count as current, since nothing contradicts them. If the
// preferred variant changes from turbo to 626MB, a leftover turbo folder makes Whisper outdated
// through the stale check; if both variants are complete, a record naming turbo does so through
// the revision.
InstallStatus ModelDownloadManager::installStatus(ModelID id) const {
    if (!catalog_.isInstalled(id)) {
        // a variant left over from an earlier choice makes the model outdated, not missing
        if (id == ModelID::whisper && catalog_.hasStaleWhisperVariant()) {
            return InstallStatus::outdated;
        }
        return InstallStatus::notInstalled;
    }
    const auto recorded = installations->revision(id);
    if (!recorded || *recorded == catalog_.currentRevision(id)) return InstallStatus::current;
    return InstallStatus::outdated;
}

// The run is asked before the disk: a model being fetched may have incomplete files and would
// otherwise show as missing. runModel takes the id out of queued when it becomes active, so the
// two run states do not overlap.
ModelState ModelDownloadManager::state(ModelID id) const {
    if (isRunning() && activeModel() == id) return ModelState::downloading(activePortion());
    if (isRunning() && queued->contains(id)) return ModelState::waiting();
    switch (installStatus(id)) {
        case InstallStatus::notInstalled: return ModelState::missing();
        case InstallStatus::current: return ModelState::ready();
        case InstallStatus::outdated: return ModelState::updateAvailable();
    }
    return ModelState::missing();
}

// A queued model is refused even if its files are complete, because an update may delete them once
// its turn comes. An outdated but complete model stays usable outside a run.
bool ModelDownloadManager::isUsable(ModelID id) const {
    if (isRunning() && (activeModel() == id || queued->contains(id))) return false;
    return catalog_.isInstalled(id);
}

std::optional<std::string> ModelDownloadManager::exactSizeText(ModelID id) const {
    const auto it = exactByteCounts->find(id);
    if (it == exactByteCounts->end()) return std::nullopt;
    return formatBytes(it->second, formattingLocale());
}

std::optional<std::string> ModelDownloadManager::failureMessage(ModelID id) const {
    if (failedModelID() != id) return std::nullopt;
    return lastError();
}

std::optional<std::string> ModelDownloadManager::progressDetailFor(ModelID id) const {
    if (!isRunning() || activeModel() != id) return std::nullopt;
    return progressDetail();
}

void ModelDownloadManager::recordByteTotal(ModelID id, std::int64_t total) {
    exactByteCounts.mutate([&](auto& counts) { counts[id] = total; });
}

// The two counts are fetched one after the other and stored separately. A count that cannot be had
// leaves the number known so far in place instead of clearing it.
Task<> ModelDownloadManager::refreshSizes() {
    const auto variantFolder =
        ModelCatalog::whisperVariantFolderName(catalog_.preferredWhisperVariant());
    const auto whisper = co_await remoteByteCount(
        std::string(ModelCatalog::whisperModelRepository), variantFolder);
    if (whisper) recordByteTotal(ModelID::whisper, *whisper);
    const auto qwen = co_await remoteByteCount(std::string(qwenRepository), std::nullopt);
    if (qwen) recordByteTotal(ModelID::qwen, *qwen);
}

void ModelDownloadManager::remove(ModelID id) {
    // The files go before the record: if the deletion throws, the record is still there for
    // whatever remains. Both outcomes call refresh(), because a failed deletion may already have
    // removed some files.
    try {
        ModelCatalog::deleteFiles(id);
        installations.mutate([&](auto& store) { store.forget(id); });
        saveInstallations();
    } catch (const std::exception& error) {
        lastError = errorDescription(error);
        failedModelID = id;
        refresh();
        return;
    }
    lastError = std::nullopt;
    failedModelID = std::nullopt;
    refresh();
}

// --- jobs ------------------------------------------------------------------------------------------

Task<> ModelDownloadManager::download(ModelID id) {
    // The false means that files already present are not deleted before the fetch.
    std::vector<ModelID> ids{id};
    co_await runQueue(std::move(ids), false);
}

Task<> ModelDownloadManager::update(ModelID id) {
    std::vector<ModelID> ids{id};
    co_await runQueue(std::move(ids), true);
}

Task<> ModelDownloadManager::downloadMissing() {
    // A copy is needed because refresh() runs after each finished model and rewrites missingIDs
    // while this run is still going.
    auto ids = missingIDs.get();
    co_await runQueue(std::move(ids), false);
}

Task<> ModelDownloadManager::updateOutdated() {
    auto ids = outdatedIDs.get();
    co_await runQueue(std::move(ids), true);
}

// Takes missing and outdated models together. Passing true is harmless for the missing ones, since
// runModel deletes only what installStatus calls outdated.
Task<> ModelDownloadManager::downloadMissingForSetup() {
    std::vector<ModelID> ids;
    for (const auto id : requiredModels) {
        if (installStatus(id) != InstallStatus::current) ids.push_back(id);
    }
    co_await runTracked(runQueue(std::move(ids), true));
}

Task<> ModelDownloadManager::runTracked(Task<> operation) {
    // A second tracked task would take the first one's place in trackedDownload, and Cancel
    // would then miss the run that is really going on.
    if (isRunning() || !trackedDownload->isDone()) co_return;
    // Spawned as a task of its own, so that there is a handle through which others can cancel the
    // run.
    const auto handle = runtime::spawn(runtime_.main, std::move(operation));
    trackedDownload = handle;
    {
        const auto token = co_await runtime::currentToken();
        // Cancelling the caller does not by itself reach a spawned task, so it is passed on. The
        // registration has to live until the completion has been awaited, which is what the
        // block's scope ensures.
        const auto forward = token.onCancel([handle] { handle.cancel(); });
        co_await handle.completion();
    }
    // Cleared only while it still holds this task, so that a newer handle is not lost.
    if (trackedDownload() == handle) trackedDownload = runtime::TaskHandle{};
}

// --- a run ---------------------------------------------------------------------------------------

Task<> ModelDownloadManager::runQueue(std::vector<ModelID> ids, bool update) {
    // There is no co_await between this test and setting isRunning, so a second request on the
    // same thread cannot slip in between. An empty list changes nothing, not even an earlier error
    // message.
    if (isRunning() || ids.empty()) co_return;
    isRunning = true;
    lastError = std::nullopt;
    failedModelID = std::nullopt;
    progressDetail = std::nullopt;
    fraction = 0.0;
    activePortion = 0.0;
    queued = std::set<ModelID>(ids.begin(), ids.end());
    activeModel = std::nullopt;
    // A cancellation left from the previous run would otherwise make runModel throw at once.
    downloadRun.reset();
    toolkit_.setOffline(false);

    std::exception_ptr failure;
    try {
        // The ids only select; the order comes from requiredModels, so Whisper is fetched before
        // Qwen whatever order was asked for.
        for (const auto id : requiredModels) {
            if (contains(ids, id)) co_await runModel(id, ids, update);
        }
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and the cleanup
        // below has to be awaited.
        failure = std::current_exception();
    }

    // fraction and status are left alone by reset(), so the finished bar and the ready text stay
    // visible after the run.
    if (!failure) {
        toolkit_.setOffline(true);
        fraction = 1.0;
        status = localizedText(readyText);
        reset();
        co_return;
    }
    // Set only from the start of a fetch until its files pass the size check. A failure outside
    // that span, such as records that cannot be saved, therefore deletes nothing.
    if (const auto partial = downloadingID()) {
        downloadingID = std::nullopt;
        // the cleanup finishes even when the run was cancelled
        co_await runtime::shielded(discardPartialDownload(*partial));
    }
    // Both signs are needed: a killed child may surface as an ordinary download error, and then
    // only the flag tells that the user wanted it. A cancelled run shows no message.
    if (isCancellation(failure) || downloadRun.isCancelled()) {
        lastError = std::nullopt;
        failedModelID = std::nullopt;
    } else {
        // Read before reset(), which clears activeModel.
        failedModelID = activeModel();
        lastError = unusableListing(failure) ? catalog_.listingFailureText(activeModel())
                    : oversized(failure)     ? catalog_.oversizeFailureText(activeModel())
                                             : catalog_.failureText(activeModel());
    }
    status = std::string();
    toolkit_.setOffline(false);
    reset();
}

Task<> ModelDownloadManager::runModel(ModelID id, std::vector<ModelID> ids, bool update) {
    // The run can be cancelled by the flag in downloadRun or through the task itself, and either
    // one stops it before this model's files are touched.
    if (downloadRun.isCancelled() || co_await runtime::isCancelled()) throw Cancelled{};
    queued.mutate([&](auto& set) { set.erase(id); });
    activeModel = id;
    activePortion = 0.0;
    progressDetail = std::nullopt;
    // The record is dropped and saved before the fetch, so that an interruption does not leave a
    // record on disk for files that are gone.
    if (update && installStatus(id) == InstallStatus::outdated) {
        ModelCatalog::deleteFiles(id);
        installations.mutate([&](auto& store) { store.forget(id); });
        saveInstallations();
    }
    downloadingID = id;
    co_await downloadModel(id, ids);
    // A transfer that ended without an error is not enough; the sizes decide. downloadingID is
    // still set here, so a mismatch has the files discarded.
    if (!catalog_.isInstalled(id)) throw DownloadError{};
    // The files are complete: from here on a failure keeps them (a record that cannot be written
    // now is written by the next load).
    downloadingID = std::nullopt;
    installations.mutate([&](auto& store) { store.record(id, catalog_.currentRevision(id)); });
    saveInstallations();
    // Brings the lists up to date after each model, so one that finished stays off them even if
    // the next one fails.
    refresh();
}

// Runs after success and failure alike. load() comes last and reads the disk again, which also
// gives a complete model whose record could not be saved another chance. The cancellation flag is
// left for the next run to clear.
void ModelDownloadManager::reset() {
    isRunning = false;
    activeModel = std::nullopt;
    downloadingID = std::nullopt;
    queued = std::set<ModelID>{};
    activePortion = 0.0;
    progressDetail = std::nullopt;
    load();
}

Task<> ModelDownloadManager::downloadModel(ModelID id, std::vector<ModelID> ids) {
    const auto root = modelsDirectory();
    if (id == ModelID::whisper) {
        status = localizedText(downloadingWhisperText);
        fs::create_directories(root / ModelCatalog::whisperFolderName);
        co_await downloadWhisper(std::move(ids));
    } else if (id == ModelID::qwen) {
        status = localizedText(downloadingQwenText);
        fs::create_directories(root / ModelCatalog::qwenFolderName);
        co_await downloadQwen(std::move(ids));
    }
    // the Parakeet model is never downloaded by this application
}

Task<> ModelDownloadManager::downloadWhisper(std::vector<ModelID> ids) {
    const std::string repository(ModelCatalog::whisperModelRepository);
    const auto variantFolder =
        ModelCatalog::whisperVariantFolderName(catalog_.preferredWhisperVariant());
    // Both listings are read before the first transfer, so the total covers both folders and an
    // unusable listing fails before any file is fetched.
    auto variantFiles = co_await client_.listFiles(repository, variantFolder);
    auto tokenizerFiles = co_await tokenizerListing();

    // At least 1, because reportProgress ignores a smaller total when it writes the byte text.
    const auto total = std::max<std::int64_t>(
        saturatingAdd(listedByteCount(variantFiles), listedByteCount(tokenizerFiles)), 1);
    recordByteTotal(ModelID::whisper, total);

    const auto base = modelsDirectory() / ModelCatalog::whisperFolderName;
    const auto repositoryFolder = base / "models" / ModelCatalog::whisperModelRepository;
    fs::create_directories(repositoryFolder);
    reportProgress(ModelID::whisper, ids, 0, total, 0.0);

    // The files go under the repository folder, not the variant folder, because their listed paths
    // already begin with the variant's name. Offsets carry on into the tokenizer: with 700 bytes
    // of variant and 300 of tokenizer, the second call starts at 700 of 1000.
    auto offset = co_await fetchFiles(ModelID::whisper, ids, repository, std::move(variantFiles),
                                      repositoryFolder, 0, total);
    const auto tokenizerFolder = ModelCatalog::whisperTokenizerFolder(base);
    fs::create_directories(tokenizerFolder);
    const std::string tokenizerRepository(whisperTokenizerRepository);
    offset = co_await fetchFiles(ModelID::whisper, ids, tokenizerRepository,
                                 std::move(tokenizerFiles), tokenizerFolder, offset, total);
    reportProgress(ModelID::whisper, ids, total, total, 1.0);
}

Task<> ModelDownloadManager::downloadQwen(std::vector<ModelID> ids) {
    const std::string repository(qwenRepository);
    // the top level only; every listed file is fetched, also those the size check ignores
    auto files = co_await client_.listFiles(repository, std::nullopt);
    const auto total = std::max<std::int64_t>(listedByteCount(files), 1);
    recordByteTotal(ModelID::qwen, total);
    reportProgress(ModelID::qwen, ids, 0, total, 0.0);
    const auto folder = modelsDirectory() / ModelCatalog::qwenFolderName;
    co_await fetchFiles(ModelID::qwen, ids, repository, std::move(files), folder, 0, total);
    reportProgress(ModelID::qwen, ids, total, total, 1.0);
}

Task<std::int64_t> ModelDownloadManager::fetchFiles(ModelID id, std::vector<ModelID> ids,
                                                    std::string repository,
                                                    std::vector<HuggingFaceFile> files,
                                                    fs::path folder, std::int64_t offset,
                                                    std::int64_t total) {
    // A progress callback may arrive after the manager is gone; it holds only this weak pointer
    // and does nothing once life_ has been released. The parameters are taken by value because
    // references could dangle while the coroutine is suspended.
    const std::weak_ptr<int> alive = life_;
    for (const auto& file : files) {
        if (downloadRun.isCancelled() || co_await runtime::isCancelled()) throw Cancelled{};
        DownloadProgress progress = [this, alive, id, ids](double reported, std::int64_t done,
                                                           std::int64_t byteTotal) {
            if (alive.lock()) reportProgress(id, ids, done, byteTotal, reported);
        };
        // A file listed without a size may grow only to the size the installed check wants.
        const auto expected = file.size ? file.size : catalogueSize(folder / file.path);
        co_await client_.downloadFile(repository, file.path, expected, folder, downloadRun,
                                      offset, total, std::move(progress));
        // A file without a listed size adds 0, so the files after it start from an offset that
        // does not include it.
        offset = saturatingAdd(offset, file.size.value_or(0));
    }
    co_return offset;
}

// Matches the destination against the full path of each expected file. The comparison is purely
// textual, so the file need not exist yet. A file outside the tables has no size here, and the
// caller passes on an empty limit.
std::optional<std::int64_t> ModelDownloadManager::catalogueSize(const fs::path& destination) const {
    const auto root = modelsDirectory();
    const auto whisper = root / ModelCatalog::whisperFolderName;
    const auto variant = catalog_.preferredWhisperVariant();
    const std::pair<fs::path, const ExpectedFiles*> tables[] = {
        {ModelCatalog::whisperModelFolder(whisper, variant), &catalog_.tables().whisperVariantFiles(variant)},
        {ModelCatalog::whisperTokenizerFolder(whisper), &catalog_.tables().whisperTokenizer},
        {root / ModelCatalog::qwenFolderName, &catalog_.tables().qwen},
    };
    const auto wanted = destination.lexically_normal();
    for (const auto& [folder, files] : tables) {
        for (const auto& file : *files) {
            if ((folder / file.path).lexically_normal() == wanted) return file.size;
        }
    }
    return std::nullopt;
}

// Places one model's progress within the whole run by weight. With Whisper at 0.4 and Qwen at 0.6,
// Qwen half done gives 0.4 + 0.5 * 0.6 = 0.7; when Qwen is alone in the run, the same half gives
// 0.5.
void ModelDownloadManager::reportProgress(ModelID id, const std::vector<ModelID>& ids,
                                          std::optional<std::int64_t> bytesDone,
                                          std::optional<std::int64_t> byteTotal, double reported) {
    if (activeModel() != id) return;  // a late report of a model that has ended
    const double portion = reported > 0 ? std::min(reported, 1.0) : 0.0;  // NaN gives 0 too
    activePortion = portion;
    // Without a usable total the previous text stays. The count is capped, so more bytes than
    // listed do not read as more than the total.
    if (bytesDone && byteTotal && *byteTotal >= 1) {
        progressDetail = byteProgressText(std::min(*bytesDone, *byteTotal), *byteTotal);
    }
    auto weight = [this](ModelID model) {
        const auto entry = catalog_.info(model);
        return entry ? entry->progressWeight : 1.0;
    };
    double sum = 0;
    for (const auto model : ids) sum += weight(model);
    const double total = std::max(sum, 0.01);
    double before = 0;
    // Models standing earlier in ids count as finished, so ids should follow the order of
    // fetching, as the lists built from requiredModels do.
    for (const auto model : ids) {
        if (model == id) {
            fraction = before + portion * weight(id) / total;
            return;
        }
        before += weight(model) / total;
    }
    // not one of the run's models: the overall progress stays as it is
}

// What is left on disk decides about another attempt, not whether the deletion threw. There is no
// wait after the last attempt, and the record is forgotten even if files remain.
Task<> ModelDownloadManager::discardPartialDownload(ModelID id) {
    for (int attempt = 1; attempt <= discardAttempts; ++attempt) {
        try {
            ModelCatalog::deleteFiles(id);
        } catch (const std::exception&) {
            // tried again below while anything is left
        }
        if (!ModelCatalog::hasFiles(id) || attempt == discardAttempts) break;
        co_await runtime_.clock.sleep(discardRetryDelay);
    }
    installations.mutate([&](auto& store) { store.forget(id); });
    try {
        saveInstallations();
    } catch (const std::exception&) {
        // the record is gone from memory; the next load sees the files are gone as well
    }
}

// --- the hub ---------------------------------------------------------------------------------------

Task<std::optional<std::int64_t>> ModelDownloadManager::remoteByteCount(
    std::string repository, std::optional<std::string> subpath) {
    co_return co_await client_.remoteByteCount(std::move(repository), std::move(subpath));
}

Task<std::vector<HuggingFaceFile>> ModelDownloadManager::tokenizerListing() {
    const auto& expected = catalog_.tables().whisperTokenizer;
    auto listed = co_await client_.listFiles(std::string(whisperTokenizerRepository), std::nullopt);
    std::vector<HuggingFaceFile> files;
    for (auto& file : listed) {
        const bool wanted = std::any_of(expected.begin(), expected.end(),
                                        [&](const ExpectedFile& e) { return e.path == file.path; });
        if (wanted) files.push_back(std::move(file));
    }
    // Names that are expected but not listed show up as a smaller count. Throwing here stops the
    // run before any Whisper file is fetched; additional files in the repository are simply left
    // out.
    if (files.size() != expected.size()) throw DownloadError{};
    co_return files;
}

std::string ModelDownloadManager::byteProgressText(std::int64_t done, std::int64_t total) {
    // Asked for once, so that both numbers are formatted alike.
    const auto locale = formattingLocale();
    const auto doneText = formatBytes(done, locale);
    const auto totalText = formatBytes(total, locale);
    return localizedText(doneText + " of " + totalText, doneText + " von " + totalText);
}

}  // namespace lark
