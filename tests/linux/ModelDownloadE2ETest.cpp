// Download runs of the download manager against a model hub on 127.0.0.1, with the real curl
// program, libcurl for the listings, real threads and real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/AppFolders.hpp"
#include "models/ModelDownloadManager.hpp"
#include "models/ModelInstallationStore.hpp"
#include "platform/fake/FakeSpeechToolkit.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "runtime/SteadyClock.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The hub's folder name for the variant. The manager's records and local lookups use the same name
// without its "openai_whisper-" start, so both spellings must change together.
const std::string variantFolder = "openai_whisper-large-v3-v20240930_turbo";
const std::string whisperRepo(ModelCatalog::whisperModelRepository);
const std::string tokenizerRepo(ModelDownloadManager::whisperTokenizerRepository);
const std::string qwenRepo(ModelDownloadManager::qwenRepository);

using test::HubFile;
using test::pattern;

// The test thread is the main executor: coroutines advance while a test drives `main`, and curl
// and the workers run beside it in real time. A test first sets up the hub and `files`, then calls
// make(), starts a run and reads the outcome from the manager, the disk and the hub's request log.
struct DownloadE2E : ::testing::Test {
    test::TempHome home;
    // Status and error texts are compared word for word, so the machine's own locale must not
    // choose their language.
    test::ScopedLocale english{"en_US.UTF-8"};
    test::FakeHub hub;
    runtime::TestLoop main;
    runtime::ThreadPool pool{2};
    runtime::SteadyClock clock;
    linux_::CurlHttpClient http;
    linux_::PosixProcessLauncher launcher;
    fake::FakeSpeechToolkit toolkit;
    // Whisper: 800 bytes, half in the variant folder; the language model: 1000 bytes, half in
    // config.json. A file boundary falls on each model's half.
    std::vector<HubFile> files{
        {whisperRepo, variantFolder + "/config.json", pattern(100, 1)},
        {whisperRepo, variantFolder + "/AudioEncoder.mlmodelc/weights/weight.bin", pattern(300, 2)},
        {tokenizerRepo, "tokenizer.json", pattern(250, 3)},
        {tokenizerRepo, "tokenizer_config.json", pattern(150, 4)},
        {qwenRepo, "config.json", pattern(500, 5)},
        {qwenRepo, "model.safetensors", pattern(500, 6)},
    };
    // Declared last and so destroyed first, before the loop, pool, clock and ports it was built
    // with. It is optional because make() builds it late, and one test destroys it early.
    std::optional<ModelDownloadManager> manager;

    void SetUp() override {
        for (const auto& f : files) hub.addFile(f.repository, f.path, {f.content});
    }
    void TearDown() override {
        // Empty after the quitting test, which resets the manager itself.
        if (!manager) return;
        manager->downloadRun.cancel();
        manager->trackedDownload->cancel();
        // A run that a failed assertion left behind must end before the members go, since its
        // coroutines still use them. After a finished run the two cancels have nothing to stop and
        // the wait ends at once.
        main.runUntil([&] { return !manager->isRunning(); }, 20s);
        main.runUntilIdle();
    }

    // The expected sizes are those of `files`; failure tests give curl fewer retries.
    ModelDownloadManager& make(CurlTuning tuning = {}) {
        // Reads `files` when make() is called, so a test that changes a size must do so first. The
        // path must be in `files`, because the search result is dereferenced directly.
        auto sizeOf = [&](const std::string& path) {
            const auto it = std::find_if(files.begin(), files.end(), [&](const HubFile& f) { return f.path == path; });
            return static_cast<std::int64_t>(it->content.size());
        };
        // Paths here are relative to the variant folder, while the hub's paths include it.
        const ExpectedFiles whisper{{"config.json", sizeOf(variantFolder + "/config.json")},
                                    {"AudioEncoder.mlmodelc/weights/weight.bin",
                                     sizeOf(variantFolder + "/AudioEncoder.mlmodelc/weights/weight.bin")}};
        // Both Whisper variants share one table, so the result does not depend on which of them is
        // chosen. The sizes written as plain numbers must be kept equal to the contents in
        // `files`.
        ModelFileTables tables{
            .whisperTurbo = whisper,
            .whisper626MB = whisper,
            .whisperTokenizer = {{"tokenizer.json", 250}, {"tokenizer_config.json", 150}},
            .qwen = {{"config.json", 500}, {"model.safetensors", sizeOf("model.safetensors")}},
        };
        // A fixed recommendation, so the machine running the test does not decide which variant is
        // fetched.
        WhisperRecommendationSource recommendation = [] {
            return WhisperDeviceRecommendation{{variantFolder}, "large-v3-v20240930_turbo"};
        };
        manager.emplace(runtime::Runtime{main, pool, clock}, hub.base(),
                        ModelDownloadManager::Ports{http, launcher, toolkit}, std::move(recommendation),
                        std::move(tables), tuning);
        manager->load();
        return *manager;
    }
    // One retry after one second, and curl gives up on a transfer slower than 1 byte per second
    // for 5 seconds. Failure tests would otherwise wait out the default retries.
    static CurlTuning quick() { return CurlTuning{1, 1, 1, 5}; }

    // Runs the task on the real pool and clock, driving the main loop until it ends.
    void runReal(runtime::Task<> task) {
        auto h = runtime::spawn(main, std::move(task));
        // A timeout here leaves this helper but not the calling test, whose own checks then run on
        // an unfinished download.
        ASSERT_TRUE(main.runUntil([&] { return h.isDone(); }, 60s));
        // Runs what the ending task still left queued on the main loop, so the checks see the
        // settled state.
        main.runUntilIdle();
    }

    fs::path root() const { return folders::models(); }
    // The same folder as root()/"Whisper/models"/repository/variant folder; tests put partial
    // files here for a run to find.
    fs::path variantPath() const {
        return ModelCatalog::whisperModelFolder(root() / "Whisper", "large-v3-v20240930_turbo");
    }
    fs::path qwenFolder() const { return root() / ModelCatalog::qwenFolderName; }
    // Searches the log of the whole test, so a false result means no request so far contained the
    // text.
    bool requested(const std::string& part) const {
        const auto log = hub.requests();
        return std::any_of(log.begin(), log.end(), [&](const std::string& r) { return r.find(part) != std::string::npos; });
    }
    static std::string fileRequest(const std::string& repository, const std::string& path) {
        return "/" + repository + "/resolve/main/" + path;
    }
};

}  // namespace

TEST_F(DownloadE2E, TwoModelRunWithWeightedProgress) {
    auto& m = make();
    std::vector<std::pair<std::optional<ModelID>, double>> seen;
    // Stores the active model with each value, so a right fraction reported under the wrong model
    // does not count.
    auto f = m.fraction.observe([&](double v) { seen.emplace_back(m.activeModel(), v); });
    runReal(m.runTracked(m.downloadMissing()));

    auto has = [&](ModelID id, double v) {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& p) { return p.first == id && std::abs(p.second - v) < 1e-9; });
    };
    // Whisper is at half when its variant folder is complete: 400 of 800 bytes. A total of 0.2
    // there means Whisper weighs 0.4 of the run. The language model has the other 0.6, so its own
    // half gives 0.4 + 0.6 * 0.5 = 0.7.
    EXPECT_TRUE(has(ModelID::whisper, 0.2));
    EXPECT_TRUE(has(ModelID::qwen, 0.7));
    EXPECT_EQ(m.fraction(), 1.0);
    EXPECT_EQ(m.status(), "Ready");
    EXPECT_EQ(m.lastError(), std::nullopt);
    EXPECT_TRUE(m.isReady());
    EXPECT_TRUE(m.isUsable(ModelID::whisper));
    EXPECT_TRUE(m.isUsable(ModelID::qwen));
    for (const auto& file : files) {
        // Each repository has its own local layout: Whisper keeps the repository path under
        // "models", the language model lies flat in its folder, and the tokenizer has a separate
        // folder.
        const fs::path local = file.repository == whisperRepo  ? root() / "Whisper/models" / whisperRepo / file.path
                               : file.repository == qwenRepo ? qwenFolder() / file.path
                                                             : ModelCatalog::whisperTokenizerFolder(root() / "Whisper") / file.path;
        EXPECT_TRUE(test::slurp(local) == file.content) << local;
    }
    std::ifstream records(root() / "installations.json");
    // Compared as parsed JSON, so key order and spacing in the file do not matter.
    EXPECT_EQ(nlohmann::json::parse(records),
              nlohmann::json::parse(R"({"revisions":{"whisper":"large-v3-v20240930_turbo","qwen":"Qwen3-4B-Instruct-2507-4bit-1"}})"));
    EXPECT_EQ(toolkit.offlineSettings, (std::vector<bool>{false, true}));

    // and removed again
    m.remove(ModelID::whisper);
    EXPECT_FALSE(fs::exists(root() / "Whisper"));
    EXPECT_EQ(m.missingIDs(), std::vector<ModelID>{ModelID::whisper});
}

TEST_F(DownloadE2E, ResumesAPartialFileAndKeepsACompleteOne) {
    auto& m = make();
    const auto& config = files[0];
    const auto& weights = files[1];
    test::put(variantPath() / "config.json", config.content);
    test::put(variantPath() / "AudioEncoder.mlmodelc/weights/weight.bin", weights.content.substr(0, 120));

    runReal(m.runTracked(m.download(ModelID::whisper)));
    EXPECT_EQ(m.lastError(), std::nullopt);
    EXPECT_TRUE(m.isInstalled(ModelID::whisper));
    EXPECT_TRUE(test::slurp(variantPath() / "AudioEncoder.mlmodelc/weights/weight.bin") == weights.content);
    EXPECT_FALSE(requested(fileRequest(whisperRepo, config.path)));  // complete: not fetched again
    // 120 of the 300 bytes were there, so curl asks for the rest from offset 120. A single range
    // header also shows that the tokenizer files were fetched from their start.
    EXPECT_EQ(hub.rangeHeaders(), std::vector<std::string>{"bytes=120-"});
}

TEST_F(DownloadE2E, CancelWhileTheBodyStreamsKillsCurlAndDeletesWhisper) {
    // Must come before make(), which takes the expected size from here. The hub got the 300-byte
    // version in SetUp, so the file is added there again too.
    files[1].content = pattern(2'000'000, 2);
    test::FakeHub::File slow{files[1].content};
    slow.delayPerChunk = 50ms;  // 1 KiB every 50 ms: minutes for the whole file
    hub.addFile(whisperRepo, files[1].path, slow);
    auto& m = make();

    auto h = runtime::spawn(main, m.runTracked(m.downloadMissing()));
    // The run has 2,000,500 bytes, and the files other than the weights make up 500 of them, or
    // 0.00025. Passing 0.001 therefore shows that the weights themselves are streaming.
    ASSERT_TRUE(main.runUntil([&] { return m.activePortion() > 0.001; }, 20s));
    const auto weightsFile = variantPath() / "AudioEncoder.mlmodelc/weights/weight.bin";
    ASSERT_TRUE(fs::exists(weightsFile));

    // what the Cancel button does
    const auto started = std::chrono::steady_clock::now();
    m.downloadRun.cancel();
    m.trackedDownload->cancel();
    ASSERT_TRUE(main.runUntil([&] { return h.isDone(); }, 10s));
    main.runUntilIdle();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // not the body's minutes

    // Cancelling removes the whole Whisper folder but is not a failure: no error, no failed model
    // and an empty status.
    EXPECT_FALSE(fs::exists(root() / "Whisper"));
    EXPECT_EQ(m.lastError(), std::nullopt);
    EXPECT_EQ(m.failedModelID(), std::nullopt);
    EXPECT_EQ(m.status(), "");
    EXPECT_FALSE(m.isRunning());
    EXPECT_FALSE(requested("/api/models/" + qwenRepo));  // the language model was not attempted
    EXPECT_FALSE(fs::exists(qwenFolder()));
    // curl is gone: nothing writes the file again
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(weightsFile));
}

// Quitting while the body streams, in the order the application ends: the download is cancelled
// and ends, the manager goes, the workers join, and what they left for the main loop runs. curl
// is killed, and nothing records the half-fetched model as installed.
TEST_F(DownloadE2E, QuittingWhileTheBodyStreamsLeavesNoInstalledHalf) {
    files[1].content = pattern(2'000'000, 2);
    test::FakeHub::File slow{files[1].content};
    slow.delayPerChunk = 50ms;
    hub.addFile(whisperRepo, files[1].path, slow);
    auto& m = make();
    runtime::spawn(main, m.runTracked(m.downloadMissing()));
    ASSERT_TRUE(main.runUntil([&] { return m.activePortion() > 0.001; }, 20s));
    const auto weightsFile = variantPath() / "AudioEncoder.mlmodelc/weights/weight.bin";

    const auto started = std::chrono::steady_clock::now();
    m.downloadRun.cancel();
    m.trackedDownload->cancel();
    ASSERT_TRUE(main.runUntil([&] { return !m.isRunning(); }, 5s));
    // The manager goes while the pool still lives, so work left on the loop or the workers has to
    // cope with its absence. The loop is drained once before the workers join and once after, for
    // what they posted meanwhile.
    manager.reset();
    main.runUntilIdle();
    pool.shutdown();
    main.runUntilIdle();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // curl is gone: the file stops growing (a later run resumes it)
    std::error_code ec;
    // With an error code, file_size does not throw if the file is missing; it returns the same
    // maximum value both times, which also compares equal.
    const auto size = fs::file_size(weightsFile, ec);
    std::this_thread::sleep_for(300ms);
    // 300 ms is time for about six more chunks, so a curl still running would have made the file
    // grow.
    EXPECT_EQ(fs::file_size(weightsFile, ec), size);
    // Read afresh from disk, as the next start of the application would, since the manager is
    // gone.
    const auto records = ModelInstallationStore::read(ModelInstallationStore::defaultLocation());
    EXPECT_FALSE(records.revision(ModelID::whisper).has_value());
}

TEST_F(DownloadE2E, LanguageModelFailureAfterWhisperKeepsWhisperRecorded) {
    // The listing still names the file, but its body is answered with status 500. curl treats that
    // as worth retrying, hence quick().
    hub.addFile(qwenRepo, "model.safetensors", {files[5].content, std::nullopt, 500});
    auto& m = make(quick());
    runReal(m.runTracked(m.downloadMissing()));

    EXPECT_TRUE(m.isInstalled(ModelID::whisper));
    EXPECT_EQ(m.installations->revision(ModelID::whisper), "large-v3-v20240930_turbo");
    // The failed model's folder is removed, including the config.json that the hub served
    // properly, while Whisper stays installed.
    EXPECT_FALSE(fs::exists(qwenFolder()));
    EXPECT_EQ(m.failedModelID(), ModelID::qwen);
    EXPECT_EQ(m.lastError(), "Qwen3 4B could not be downloaded. Check your connection and try again.");
    EXPECT_EQ(m.missingIDs(), std::vector<ModelID>{ModelID::qwen});
}

TEST_F(DownloadE2E, ABodyShorterThanItsListedSizeFailsTheModel) {
    test::FakeHub::File shortBody{pattern(250, 2)};
    // The listed size agrees with the manager's table, so the listing passes and the 250-byte body
    // is what fails.
    shortBody.listedSize = 300;
    hub.addFile(whisperRepo, files[1].path, shortBody);
    auto& m = make(quick());
    runReal(m.runTracked(m.download(ModelID::whisper)));
    EXPECT_EQ(m.failedModelID(), ModelID::whisper);
    EXPECT_EQ(m.lastError(), "Whisper Large v3 Turbo could not be downloaded. Check your connection and try again.");
    EXPECT_FALSE(fs::exists(root() / "Whisper"));
}

TEST_F(DownloadE2E, ATraversalPathInTheListingFailsBeforeAnythingIsFetched) {
    // The path starts with the expected variant folder, so checking that prefix alone would let it
    // through. With a repository name of two parts, five steps up from the variant folder end in
    // root().
    hub.setListing(whisperRepo, R"([{"type":"file","path":")" + variantFolder + R"(/../../../../../outside.bin","size":5}])");
    auto& m = make();
    runReal(m.runTracked(m.download(ModelID::whisper)));
    EXPECT_EQ(m.failedModelID(), ModelID::whisper);
    EXPECT_FALSE(requested("/resolve/main/"));
    EXPECT_FALSE(fs::exists(root() / "outside.bin"));
    EXPECT_FALSE(fs::exists(root().parent_path() / "outside.bin"));
    EXPECT_FALSE(fs::exists(root() / "Whisper"));
}

// A listing that is no listing says so, in the user's language: it is not the connection.
TEST_F(DownloadE2E, AListingThatCannotBeReadSaysSoAndNotCheckYourConnection) {
    hub.setListing(whisperRepo, "<html>Service moved</html>");
    auto& m = make();
    {
        // Ends with this block, so the German locale below is not set while this one is still in
        // force.
        test::ScopedLocale english("en_US.UTF-8");
        runReal(m.runTracked(m.download(ModelID::whisper)));
        EXPECT_EQ(m.failedModelID(), ModelID::whisper);
        EXPECT_EQ(m.lastError(), "Whisper Large v3 Turbo could not be downloaded: the model hub sent a "
                                 "listing that cannot be used.");
    }
    test::ScopedLocale german("de_DE.UTF-8");
    // The same manager runs again after its failure, and the new message follows the locale in
    // force now.
    runReal(m.runTracked(m.download(ModelID::whisper)));
    EXPECT_EQ(m.lastError(), "Whisper Large v3 Turbo konnte nicht geladen werden: Der Modell-Hub hat "
                             "eine unbrauchbare Dateiliste geschickt.");
    EXPECT_FALSE(requested("/resolve/main/"));
}

TEST_F(DownloadE2E, ExactSizesFromTheHub) {
    auto& m = make();
    runReal(m.refreshSizes());
    // Whisper counts its variant folder alone, 100 + 300 bytes, without the tokenizer's 400. The
    // language model counts both of its 500-byte files.
    EXPECT_EQ(m.exactByteCounts(), (std::map<ModelID, std::int64_t>{{ModelID::whisper, 400}, {ModelID::qwen, 1000}}));
    EXPECT_TRUE(requested("/api/models/" + whisperRepo + "/tree/main/" + variantFolder));
}
