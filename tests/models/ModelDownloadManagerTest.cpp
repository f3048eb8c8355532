// The download manager on the virtual clock: listings from a fake HTTP client, and curl children
// that "download" by giving their destination the size the test says.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/AppFolders.hpp"
#include "models/ModelDownloadManager.hpp"
#include "platform/fake/FakeHttpClient.hpp"
#include "platform/fake/FakeProcessLauncher.hpp"
#include "platform/fake/FakeSpeechToolkit.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ModelFiles.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using namespace std::chrono_literals;
using runtime::Task;
namespace fs = std::filesystem;

namespace {

const std::string turbo = "large-v3-v20240930_turbo";
// Paths in the repository listing begin with this folder name, while the table of expected files
// has them relative to the folder.
const std::string turboFolder = "openai_whisper-" + turbo;
const std::string whisperRepo(ModelCatalog::whisperModelRepository);
const std::string tokenizerRepo(ModelDownloadManager::whisperTokenizerRepository);
const std::string qwenRepo(ModelDownloadManager::qwenRepository);

// Small models: Whisper is 800 bytes, half of it in the variant folder; the language model is
// 1000 bytes, half of it in config.json. So a file boundary falls on each model's half.
ModelFileTables smallTables() {
    // These 400 bytes are the variant folder's share. The two tokenizer files below add 250 + 150
    // = 400, which makes the 800 of the whole model.
    const ExpectedFiles whisper{{"config.json", 100},
                                {"AudioEncoder.mlmodelc/weights/weight.bin", 300}};
    // Both variants share one table, so a test can place either of them and the same sizes count
    // as complete.
    return ModelFileTables{
        .whisperTurbo = whisper,
        .whisper626MB = whisper,
        .whisperTokenizer = {{"tokenizer.json", 250}, {"tokenizer_config.json", 150}},
        .qwen = {{"config.json", 500}, {"model.safetensors", 500}},
    };
}

// One entry of a fake listing. Without a size, the JSON entry has no "size" key at all.
struct Listed {
    std::string path;
    std::optional<std::int64_t> size;
};

// Makes `folder` undeletable for this thread, root included: the folders above it can be
// searched, the folder itself is read-only, and root's file access goes as an ordinary user's
// meanwhile (the file-system uid decides, and it drops the override capabilities).
class Undeletable {
public:
    // Deleting a file needs write permission on the folder that holds it, so mode 0555 protects
    // the contents, and a folder that is not empty cannot be removed either. The modes are set
    // before the uid changes, because afterwards root would have lost the right to change them.
    Undeletable(fs::path folder, const fs::path& home) : folder_(std::move(folder)) {
        // Walks upwards from the parent and stops after `home` itself has been changed. If `home`
        // is not among the parents, the loop ends at the file-system root, which has no relative
        // part.
        for (auto p = folder_.parent_path(); p.has_relative_path(); p = p.parent_path()) {
            ::chmod(p.c_str(), 0711);
            if (p == home) break;
        }
        ::chmod(folder_.c_str(), 0555);
        // The file-system uid belongs to the calling thread, so the deletion under test has to run
        // on the same thread that built this object. An ordinary user is already stopped by the
        // mode and needs no switch.
        if (::geteuid() == 0) ::setfsuid(65534);
    }
    // Undoes the constructor in reverse: root gets its file access back first, since without it
    // the chmod could be refused.
    ~Undeletable() {
        if (::geteuid() == 0) ::setfsuid(0);
        ::chmod(folder_.c_str(), 0700);
    }
    // A copy would restore the permissions when it ends, while the other object still counts on
    // the lock.
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;

private:
    fs::path folder_;
};

// Weighted sums such as 0.6 + 0.4 * 0.5 need not be exact in binary, so fractions are compared
// with an absolute tolerance.
bool near(double a, double b) { return std::abs(a - b) < 1e-9; }

// The fixture joins a real manager to fakes that the tests can inspect. Listings come from
// `http.responses`, file contents from `curlWrites`, and time moves when a test advances `loop`. A
// test usually arranges files and records, calls load(), starts a run and then serves its children
// through drive() or by hand.
struct ManagerTest : ::testing::Test {
    ManagerTest() {
        recommendation.supported = {turboFolder};
        recommendation.defaultVariant = turbo;
        // The recommendation is handed over as a function that reads the fixture's field when
        // called, so the manager sees the value of that moment.
        manager.emplace(runtime::Runtime{loop, loop.pool(), loop}, base, ports,
                        [this] { return recommendation; }, tables);
        listStandardRepositories();
    }
    // Runs before the members are destroyed, while the loop and the launcher can still serve the
    // manager's tasks.
    ~ManagerTest() override {
        // end whatever still runs, so that no task is left behind
        manager->downloadRun.cancel();
        // After a finished run, or with none, this handle is empty, so cancel() is called on an
        // empty handle here too.
        manager->trackedDownload->cancel();
        // Ending one child can let a task go on and launch another, so children are ended again in
        // each of 20 rounds, with the clock moved in between to wake tasks that wait on a timer.
        for (int i = 0; i < 20; ++i) {
            for (auto& c : launcher.children) {
                if (c->running) c->finish(0);
            }
            loop.advance(1s);
        }
        // The manager goes first, and the loop then runs whatever its destruction still queued.
        manager.reset();
        loop.runUntilIdle();
    }

    ModelDownloadManager& m() { return *manager; }

    // --- the fake hub --------------------------------------------------------------------------
    void list(const std::string& repo, std::optional<std::string> sub, const std::vector<Listed>& files) {
        // Fills the listing and the sizes curl leaves behind from the same data, so by default a
        // download delivers what was listed. A test that wants them to differ changes `curlWrites`
        // after this call, because the call overwrites the entries of its files.
        auto json = nlohmann::json::array();
        for (const auto& f : files) {
            nlohmann::json entry{{"type", "file"}, {"path", f.path}};
            if (f.size) entry["size"] = *f.size;
            json.push_back(entry);
            // A file listed without a size gets 7 bytes, which matches no expected size in the
            // tables. A test that needs it complete sets the size itself.
            curlWrites[urls.fileURL(repo, f.path)] = f.size.value_or(7);
        }
        // Replaces an earlier listing of the same repository and subfolder, but leaves
        // `curlWrites` entries of files that are no longer listed.
        http.responses[urls.listingURL(repo, sub)] = {200, json.dump()};
    }
    void listStandardRepositories() {
        list(whisperRepo, turboFolder,
             {{turboFolder + "/config.json", 100}, {turboFolder + "/AudioEncoder.mlmodelc/weights/weight.bin", 300}});
        // config.json and vocab.json are not in the tokenizer table, so they show that a run
        // fetches just the files it needs: 400 of the 410 bytes listed.
        list(tokenizerRepo, std::nullopt,
             {{"config.json", 1}, {"tokenizer.json", 250}, {"tokenizer_config.json", 150}, {"vocab.json", 9}});
        list(qwenRepo, std::nullopt, {{"config.json", 500}, {"model.safetensors", 500}});
    }
    // Looks for the exact URL among the requests since the test began or last cleared the list.
    bool asked(const std::string& url) const {
        return std::find(http.requested.begin(), http.requested.end(), url) != http.requested.end();
    }

    // --- the fake curl ---------------------------------------------------------------------------
    static fs::path destination(const fake::FakeChild& c) {
        // The path follows the "-o" argument. The arguments must contain that pair, as the search
        // result is used without a check.
        const auto o = std::find(c.arguments.begin(), c.arguments.end(), "-o");
        return *(o + 1);
    }
    // Every running child writes its file and ends, unless the test holds them.
    void serveChildren() {
        if (holdChildren) return;
        for (auto& c : launcher.children) {
            if (!c->running) continue;
            // The URL is expected as the last argument; it is the key to both the file size and
            // the exit status.
            const auto& url = c->arguments.back();
            const auto it = curlWrites.find(url);
            // The file has to be there before the child ends, since the manager may judge its size
            // as soon as it sees the end. A URL nobody registered gives an empty file.
            test::placeFile(destination(*c), it == curlWrites.end() ? 0 : it->second);
            c->finish(exitStatus.count(url) ? exitStatus[url] : 0);
        }
    }
    // The first running child in launch order, or null if none runs.
    std::shared_ptr<fake::FakeChild> runningChild() const {
        for (const auto& c : launcher.children) {
            if (c->running) return c;
        }
        return nullptr;
    }
    // The running child writes its whole file and ends; the fetch notices at its next poll.
    bool completeRunningChild() {
        auto child = runningChild();
        if (!child) return false;
        test::placeFile(destination(*child), curlWrites[child->arguments.back()]);
        child->finish(0);
        // The step also lets the run launch its next child, so repeated calls walk through the
        // files in order. Four calls complete Whisper: two variant files, then two tokenizer
        // files.
        loop.advance(400ms);
        return true;
    }
    // Drives the loop, serving children, until the task has ended.
    void drive(const runtime::TaskHandle& h) {
        // The bound gives a task 200 * 400 ms = 80 s of virtual time, so one that hangs fails the
        // test instead of looping forever. In each round the task first gets to launch its child,
        // then the child is served, then the clock moves so that the poll can see it.
        for (int i = 0; i < 200 && !h.isDone(); ++i) {
            loop.runUntilIdle();
            serveChildren();
            loop.advance(400ms);
        }
        loop.runUntilIdle();
        // A fatal assertion in a helper leaves the helper but not the test, so the caller's later
        // checks still run after a failure here.
        ASSERT_TRUE(h.isDone());
    }
    void run(Task<> task) { drive(runtime::spawn(loop, std::move(task))); }
    // Runs the task up to its first wait without moving the clock or serving children. A task that
    // is done on return therefore had nothing to wait for.
    runtime::TaskHandle start(Task<> task) {
        auto h = runtime::spawn(loop, std::move(task));
        loop.runUntilIdle();
        return h;
    }

    // --- the models folder -----------------------------------------------------------------------
    fs::path root() const { return folders::models(); }
    fs::path whisperBase() const { return root() / "Whisper"; }
    fs::path qwenFolder() const { return root() / "Qwen3-4B-Instruct-2507-4bit"; }
    void installWhisper(const std::string& variant = turbo) {
        test::placeWhisper(whisperBase(), tables, variant);
    }
    void installQwen() { test::placeFiles(qwenFolder(), tables.qwen); }
    // The manager takes in this file when load() is called, so tests write it first.
    void writeRecords(const std::string& json) {
        test::put(root() / "installations.json", json);
    }
    nlohmann::json records() const {
        std::ifstream in(root() / "installations.json");
        // With exceptions turned off, a missing or malformed file gives a discarded JSON value
        // instead of throwing.
        return nlohmann::json::parse(in, nullptr, false);
    }

    // Members are built from top to bottom and destroyed in reverse: the temporary home exists
    // before anything asks for a folder and outlives the manager, and the fakes exist before
    // `ports` and `urls` are built on them.
    test::TempHome home;
    runtime::TestLoop loop;
    fake::FakeHttpClient http;
    fake::FakeProcessLauncher launcher;
    fake::FakeSpeechToolkit toolkit;
    ModelDownloadManager::Ports ports{http, launcher, toolkit};
    const std::string base = "https://hub.test/";
    // A second hub client on the same base address, used here just to build URLs. The keys of the
    // fakes thus follow the same rules as the addresses the manager asks for.
    ModelHubClient urls{base, http, launcher, runtime::Runtime{loop, loop.pool(), loop}};
    ModelFileTables tables = smallTables();
    WhisperDeviceRecommendation recommendation;
    std::map<std::string, std::int64_t> curlWrites;  // by URL: the size curl leaves behind
    std::map<std::string, int> exitStatus;           // by URL; default 0
    // While true, serveChildren() does nothing and the test ends the children itself, which lets
    // it look at a run halfway through a file.
    bool holdChildren = false;
    // Optional, so that it can be built after the recommendation is filled in and destroyed while
    // the loop still runs.
    std::optional<ModelDownloadManager> manager;
};

// The order counts: it is the order in which missingIDs reports the models, and the one by which
// progress weights are laid out.
const std::vector<ModelID> both{ModelID::whisper, ModelID::qwen};

}  // namespace

// --- a run -----------------------------------------------------------------------------------------

TEST_F(ManagerTest, TwoModelRunWithWeightedProgressRecordsBothModels) {
    // Status and error texts are translated, so a test that compares them fixes the locale first.
    test::ScopedLocale english("en_US.UTF-8");
    m().load();
    EXPECT_EQ(m().missingIDs(), both);
    std::vector<double> fractions;
    std::vector<std::string> statuses;
    auto f = m().fraction.observe([&](double v) { fractions.push_back(v); });
    auto s = m().status.observe([&](const std::string& v) { statuses.push_back(v); });

    // ids in any order: Whisper first
    run(m().runQueue({ModelID::qwen, ModelID::whisper}, false));

    EXPECT_EQ(statuses, (std::vector<std::string>{"Downloading Whisper", "Downloading writing model", "Ready"}));
    // weights follow the order of ids: the language model first (0.6), then Whisper (0.4)
    auto seen = [&](double v) { return std::any_of(fractions.begin(), fractions.end(), [&](double x) { return near(x, v); }); };
    // Whisper downloads first but stands second in the ids, so its share starts at 0.6: at half it
    // shows 0.6 + 0.4 * 0.5 = 0.8. The language model then shows 0.6 * 0.5 = 0.3, so with this
    // order the fraction may fall between models.
    EXPECT_TRUE(seen(0.6 + 0.4 * 0.5));
    EXPECT_TRUE(seen(0.6 * 0.5));
    EXPECT_EQ(m().fraction(), 1.0);
    EXPECT_FALSE(m().isRunning());
    EXPECT_TRUE(m().isReady());
    EXPECT_EQ(m().lastError(), std::nullopt);
    EXPECT_EQ(records(), nlohmann::json::parse(R"({"revisions":{"whisper":"large-v3-v20240930_turbo","qwen":"Qwen3-4B-Instruct-2507-4bit-1"}})"));
    // Whisper's 800 includes the two tokenizer files that were wanted, not the other two in that
    // listing.
    EXPECT_EQ(m().exactByteCounts(), (std::map<ModelID, std::int64_t>{{ModelID::whisper, 800}, {ModelID::qwen, 1000}}));
    // A run that completes both models ends on true. The cancelled and failed runs further down
    // end on false.
    EXPECT_EQ(toolkit.offlineSettings, (std::vector<bool>{false, true}));
    // the variant folder's two files, the two tokenizer files (nothing else of that listing),
    // the language model's two files
    ASSERT_EQ(launcher.children.size(), 6u);
    // Children are kept in launch order: 0 and 1 are the variant folder, 2 and 3 the tokenizer, 4
    // and 5 the language model.
    EXPECT_EQ(launcher.children[2]->arguments.back(), base + tokenizerRepo + "/resolve/main/tokenizer.json");
    EXPECT_EQ(destination(*launcher.children[0]),
              ModelCatalog::whisperModelFolder(whisperBase(), turbo) / "config.json");
    EXPECT_EQ(destination(*launcher.children[3]),
              ModelCatalog::whisperTokenizerFolder(whisperBase()) / "tokenizer_config.json");
    EXPECT_EQ(destination(*launcher.children[5]), qwenFolder() / "model.safetensors");
}

TEST_F(ManagerTest, ProgressOfABothModelRunAtHalfOfEach) {
    m().load();
    std::vector<std::pair<std::optional<ModelID>, double>> seen;
    // The active model is read inside the observer, so each fraction is paired with the model that
    // was active when it changed.
    auto f = m().fraction.observe([&](double v) { seen.emplace_back(m().activeModel(), v); });
    run(m().runQueue(both, false));
    auto has = [&](ModelID id, double v) {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& p) { return p.first == id && near(p.second, v); });
    };
    // Whisper at 400 of 800 bytes gives 0.4 * 0.5 = 0.2. The language model at 500 of 1000 gives
    // 0.4 + 0.6 * 0.5 = 0.7. Here the ids are in download order, which is why the fraction can be
    // expected to rise throughout.
    EXPECT_TRUE(has(ModelID::whisper, 0.2));
    EXPECT_TRUE(has(ModelID::qwen, 0.7));
    // never backwards
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].second, seen[i - 1].second - 1e-12);
}

TEST_F(ManagerTest, UsabilityAndStatesFollowTheQueue) {
    installQwen();  // installed, yet requested again: its complete files are not fetched again
    m().load();
    holdChildren = true;
    auto h = start(m().runQueue(both, false));
    EXPECT_EQ(m().state(ModelID::whisper), ModelState::downloading(0));
    EXPECT_EQ(m().state(ModelID::qwen), ModelState::waiting());
    EXPECT_FALSE(m().isUsable(ModelID::qwen));  // installed but queued
    EXPECT_FALSE(m().isUsable(ModelID::whisper));

    // every Whisper file complete, the last child not yet ended: still active, not usable
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(completeRunningChild());
    auto last = runningChild();
    ASSERT_TRUE(last);
    // The last tokenizer file now has its full 150 bytes while its child still runs. The installed
    // check goes by the files on disk and passes, whereas being usable also depends on the run
    // having finished with the model.
    test::placeFile(destination(*last), 150);
    loop.advance(400ms);
    EXPECT_TRUE(m().isInstalled(ModelID::whisper));
    EXPECT_FALSE(m().isUsable(ModelID::whisper));
    EXPECT_TRUE(m().progressDetailFor(ModelID::whisper).has_value());
    EXPECT_EQ(m().progressDetailFor(ModelID::qwen), std::nullopt);

    last->finish(0);
    loop.advance(400ms);
    // the run moved on to the language model, whose files are all there
    EXPECT_TRUE(h.isDone());
    // The four children are all Whisper's: the complete language model files needed none.
    EXPECT_EQ(launcher.children.size(), 4u);
    EXPECT_TRUE(m().isUsable(ModelID::whisper));
    EXPECT_TRUE(m().isUsable(ModelID::qwen));
    EXPECT_EQ(m().state(ModelID::whisper), ModelState::ready());
}

TEST_F(ManagerTest, UsableAgainOnceTheRunMovesOnToTheNextModel) {
    m().load();
    holdChildren = true;
    auto h = start(m().runQueue(both, false));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(completeRunningChild());
    EXPECT_EQ(m().activeModel(), ModelID::qwen);
    EXPECT_TRUE(m().isUsable(ModelID::whisper));
    EXPECT_FALSE(m().isUsable(ModelID::qwen));
    // The next model is already active, but its first child is held and has written nothing, so
    // its portion is 0.
    EXPECT_EQ(m().state(ModelID::qwen), ModelState::downloading(0));
    holdChildren = false;
    drive(h);
}

TEST_F(ManagerTest, CancelWhileWhisperDownloadsDeletesItAndEndsSilently) {
    m().load();
    holdChildren = true;
    // runTracked puts the run into a task of its own and publishes the handle in trackedDownload,
    // through which it can be cancelled.
    auto h = start(m().runTracked(m().runQueue(both, false)));
    ASSERT_TRUE(m().trackedDownload().operator bool());
    auto child = runningChild();
    ASSERT_TRUE(child);
    // 40 of the 100 bytes, so that there is a partial file to delete.
    test::placeFile(destination(*child), 40);
    loop.advance(400ms);

    // what the Cancel button does
    m().downloadRun.cancel();
    m().trackedDownload->cancel();
    // The child is killed within the cancel call itself, before the loop runs again. Deleting the
    // files and resetting the state take further steps, which drive() provides.
    EXPECT_TRUE(child->killed);
    drive(h);

    EXPECT_FALSE(fs::exists(whisperBase()));
    EXPECT_EQ(m().lastError(), std::nullopt);
    EXPECT_EQ(m().failedModelID(), std::nullopt);
    EXPECT_EQ(m().status(), "");
    EXPECT_FALSE(m().isRunning());
    EXPECT_FALSE(m().trackedDownload().operator bool());
    EXPECT_FALSE(asked(urls.listingURL(qwenRepo, std::nullopt)));  // not attempted
    EXPECT_EQ(launcher.children.size(), 1u);
    EXPECT_EQ(toolkit.offlineSettings, (std::vector<bool>{false, false}));
    EXPECT_EQ(m().missingIDs(), both);
}

TEST_F(ManagerTest, CancellingTheWaitingTaskCancelsTheTrackedRun) {
    m().load();
    holdChildren = true;
    auto waiting = start(m().runTracked(m().runQueue(both, false)));
    ASSERT_TRUE(runningChild());
    // Cancels the outer task that waits for the tracked one. The cancellation has to be passed on,
    // or the child would keep downloading with nobody waiting for it.
    waiting.cancel();
    drive(waiting);
    EXPECT_FALSE(m().isRunning());
    EXPECT_TRUE(launcher.children[0]->killed);
    EXPECT_EQ(m().lastError(), std::nullopt);
    EXPECT_FALSE(fs::exists(whisperBase()));
}

TEST_F(ManagerTest, LanguageModelFailingAfterWhisperKeepsWhisper) {
    test::ScopedLocale english("en_US.UTF-8");
    m().load();
    const auto weights = urls.fileURL(qwenRepo, "model.safetensors");
    // config.json still arrives whole and only the weights fail, with 120 of 500 bytes. The check
    // below that the folder is gone therefore also covers the complete file.
    curlWrites[weights] = 120;
    exitStatus[weights] = 22;
    std::vector<double> fractions;
    auto f = m().fraction.observe([&](double v) { fractions.push_back(v); });
    run(m().runQueue(both, false));

    EXPECT_TRUE(m().isInstalled(ModelID::whisper));
    EXPECT_EQ(m().installations->revision(ModelID::whisper), turbo);
    // Whisper's revision is on disk although the run as a whole failed, so a model is recorded
    // without waiting for the ones after it.
    EXPECT_EQ(records()["revisions"], nlohmann::json({{"whisper", turbo}}));
    EXPECT_FALSE(fs::exists(qwenFolder()));
    EXPECT_EQ(m().failedModelID(), ModelID::qwen);
    EXPECT_EQ(m().lastError(), "Qwen3 4B could not be downloaded. Check your connection and try again.");
    EXPECT_EQ(m().failureMessage(ModelID::qwen), m().lastError());
    EXPECT_EQ(m().failureMessage(ModelID::whisper), std::nullopt);
    EXPECT_EQ(m().status(), "");
    EXPECT_EQ(m().fraction(), fractions.back());  // left where it was
    EXPECT_LT(m().fraction(), 1.0);
    EXPECT_EQ(m().missingIDs(), std::vector<ModelID>{ModelID::qwen});
    EXPECT_EQ(toolkit.offlineSettings, (std::vector<bool>{false, false}));
}

TEST_F(ManagerTest, FailuresOfARunNameTheModelAndDiscardItsFiles) {
    test::ScopedLocale english("en_US.UTF-8");
    struct Case {
        const char* name;
        std::function<void(ManagerTest&)> arrange;
    };
    // Each case breaks something in Whisper's part. It is fetched first, and its failure has to
    // end the run before the language model's listing is even requested.
    const Case cases[] = {
        {"a file one byte short although curl succeeded",
         [](ManagerTest& t) { t.curlWrites[t.urls.fileURL(tokenizerRepo, "tokenizer.json")] = 249; }},
        {"the listing's size differs from the exact size",
         [](ManagerTest& t) {
             // curl also writes 101 bytes here, so the file agrees with its listing and is wrong
             // only against the table, which wants 100.
             t.list(whisperRepo, turboFolder, {{turboFolder + "/config.json", 101}, {turboFolder + "/AudioEncoder.mlmodelc/weights/weight.bin", 300}});
         }},
        {"a traversal path in the listing",
         [](ManagerTest& t) {
             // The path starts with the wanted folder, so a check of the prefix alone would let it
             // through.
             t.list(whisperRepo, turboFolder, {{turboFolder + "/../../../../evil.bin", 5}});
         }},
        {"an entry outside the variant folder",
         [](ManagerTest& t) { t.list(whisperRepo, turboFolder, {{"openai_whisper-other/config.json", 5}}); }},
        {"a tokenizer file missing from its listing",
         [](ManagerTest& t) { t.list(tokenizerRepo, std::nullopt, {{"tokenizer.json", 250}}); }},
        {"the listing answered with 500",
         [](ManagerTest& t) { t.http.responses[t.urls.listingURL(whisperRepo, turboFolder)] = {500, ""}; }},
        {"curl cannot be started", [](ManagerTest& t) { t.launcher.nextLaunchFails = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the changes of the previous one are undone before the
        // next is arranged. Registering the standard listings again also replaces any altered
        // response.
        launcher.nextLaunchFails = false;
        curlWrites.clear();
        listStandardRepositories();
        c.arrange(*this);
        m().load();
        run(m().runQueue(both, false));
        EXPECT_EQ(m().failedModelID(), ModelID::whisper);
        EXPECT_EQ(m().lastError(), "Whisper Large v3 Turbo could not be downloaded. Check your connection and try again.");
        EXPECT_FALSE(fs::exists(whisperBase()));
        EXPECT_FALSE(fs::exists(root().parent_path().parent_path() / "evil.bin"));
        EXPECT_FALSE(asked(urls.listingURL(qwenRepo, std::nullopt)));
        EXPECT_FALSE(m().isRunning());
        // Clears the history so that the next case is judged by its own requests.
        http.requested.clear();
    }
}

// More bytes than a file may hold: its listed size, or for a file listed without one the size
// the installed check wants. The run fails with a message that says so, and the model's files go.
TEST_F(ManagerTest, AFileLargerThanItMayBeFailsTheRunWithItsOwnMessage) {
    test::ScopedLocale english("en_US.UTF-8");
    // In the first round the limit of 500 bytes comes from the listing, in the second from the
    // table of expected files.
    const std::optional<std::int64_t> listings[] = {500, std::nullopt};
    for (const auto& listed : listings) {
        SCOPED_TRACE(listed ? "listed" : "unsized");
        list(qwenRepo, std::nullopt, {{"config.json", 500}, {"model.safetensors", listed}});
        // One byte over the limit. It is set after list(), which would otherwise put back 500 or,
        // for the unsized file, 7.
        curlWrites[urls.fileURL(qwenRepo, "model.safetensors")] = 501;
        m().load();
        run(m().download(ModelID::qwen));
        EXPECT_EQ(m().failedModelID(), ModelID::qwen);
        EXPECT_EQ(m().lastError(), "Qwen3 4B could not be downloaded: the model hub sent more data than a file may hold.");
        EXPECT_FALSE(fs::exists(qwenFolder()));
    }
}

TEST_F(ManagerTest, AFailedRecordWriteKeepsTheCompleteModelAndLoadCatchesUp) {
    // a folder where installations.json belongs: it can be neither read nor written
    fs::create_directories(root() / "installations.json");
    m().load();
    run(m().download(ModelID::qwen));
    EXPECT_EQ(m().failedModelID(), ModelID::qwen);  // the run failed...
    EXPECT_TRUE(m().isInstalled(ModelID::qwen));    // ...but the complete files stay
    // The revision is kept in memory although it could not be written to disk.
    EXPECT_EQ(m().installations->revision(ModelID::qwen), "Qwen3-4B-Instruct-2507-4bit-1");

    // The folder in the file's place is empty, so a plain remove is enough, and the next load()
    // can write the record.
    fs::remove(root() / "installations.json");
    m().load();
    EXPECT_EQ(records()["revisions"]["qwen"], "Qwen3-4B-Instruct-2507-4bit-1");
}

TEST_F(ManagerTest, ARunRequestedDuringARunReturnsAtOnce) {
    m().load();
    holdChildren = true;
    auto first = start(m().runTracked(m().runQueue(both, false)));
    const auto tracked = m().trackedDownload();
    auto second = start(m().runTracked(m().download(ModelID::qwen)));
    // The first run is still held at its first file, so being done here means the second neither
    // waited for it nor joined it.
    EXPECT_TRUE(second.isDone());
    EXPECT_TRUE(m().trackedDownload() == tracked);  // Cancel still reaches the first run
    // runQueue refuses a second run on its own as well, not just when called through runTracked.
    auto third = start(m().runQueue({ModelID::qwen}, false));
    EXPECT_TRUE(third.isDone());
    EXPECT_EQ(m().activeModel(), ModelID::whisper);
    EXPECT_EQ(launcher.children.size(), 1u);
    holdChildren = false;
    drive(first);
    EXPECT_TRUE(m().isReady());
}

TEST_F(ManagerTest, EmptyJobsStartNoRun) {
    installWhisper();
    installQwen();
    m().load();
    // Values no run would leave behind together, so that any reset by an empty job would show.
    m().fraction = 0.5;
    m().status = "earlier";
    m().lastError = "earlier error";
    for (auto job : {&ModelDownloadManager::downloadMissing, &ModelDownloadManager::updateOutdated,
                     &ModelDownloadManager::downloadMissingForSetup}) {
        std::vector<bool> running;
        // The observer reports changes, not the value at hand, so an empty list means that
        // isRunning did not even flip briefly.
        auto r = m().isRunning.observe([&](bool v) { running.push_back(v); });
        run((m().*job)());
        EXPECT_TRUE(running.empty());
    }
    EXPECT_EQ(m().fraction(), 0.5);
    EXPECT_EQ(m().status(), "earlier");
    EXPECT_EQ(m().lastError(), "earlier error");
    EXPECT_TRUE(launcher.children.empty());
    EXPECT_TRUE(http.requested.empty());
}

TEST_F(ManagerTest, UpdateDeletesTheOutdatedModelFirst) {
    installQwen();
    writeRecords(R"({"revisions":{"qwen":"Qwen3-4B-old"}})");
    m().load();
    EXPECT_EQ(m().installStatus(ModelID::qwen), InstallStatus::outdated);
    EXPECT_EQ(m().outdatedIDs(), std::vector<ModelID>{ModelID::qwen});
    EXPECT_EQ(m().state(ModelID::qwen), ModelState::updateAvailable());
    EXPECT_TRUE(m().isUsable(ModelID::qwen));  // an update available keeps it usable

    // download (no deletion): the complete files are kept, nothing is fetched, the run records
    // the current revision
    run(m().download(ModelID::qwen));
    EXPECT_TRUE(launcher.children.empty());

    // The download above recorded the current revision, so the old one is put back and loaded
    // again to make the model outdated.
    writeRecords(R"({"revisions":{"qwen":"Qwen3-4B-old"}})");
    m().load();
    // With the listing failing nothing can be fetched, so the missing folder shows that update()
    // deletes before it downloads.
    http.responses[urls.listingURL(qwenRepo, std::nullopt)] = {500, ""};
    run(m().update(ModelID::qwen));
    // deleted before the failed download: missing now
    EXPECT_FALSE(fs::exists(qwenFolder()));
    EXPECT_EQ(m().installStatus(ModelID::qwen), InstallStatus::notInstalled);
    EXPECT_FALSE(records()["revisions"].contains("qwen"));
}

TEST_F(ManagerTest, StaleWhisperVariantCountsAsOutdatedAndUpdateReplacesIt) {
    // One file in the other variant's folder is enough to count as a stale installation: the model
    // is then outdated rather than missing. Unlike a complete model with an old revision, it is
    // not usable.
    test::placeFile(ModelCatalog::whisperModelFolder(whisperBase(), "large-v3-v20240930_626MB") / "config.json", 100);
    m().load();
    EXPECT_EQ(m().missingIDs(), std::vector<ModelID>{ModelID::qwen});
    EXPECT_EQ(m().outdatedIDs(), std::vector<ModelID>{ModelID::whisper});
    EXPECT_EQ(m().installStatus(ModelID::whisper), InstallStatus::outdated);
    EXPECT_EQ(m().state(ModelID::whisper), ModelState::updateAvailable());
    EXPECT_FALSE(m().isUsable(ModelID::whisper));

    run(m().updateOutdated());
    EXPECT_FALSE(fs::exists(ModelCatalog::whisperModelFolder(whisperBase(), "large-v3-v20240930_626MB")));
    EXPECT_TRUE(m().isInstalled(ModelID::whisper));
    EXPECT_EQ(m().installStatus(ModelID::whisper), InstallStatus::current);
}

TEST_F(ManagerTest, SetupDownloadsEverythingNotCurrentAsTheTrackedTask) {
    installQwen();
    writeRecords(R"({"revisions":{"qwen":"Qwen3-4B-old"}})");
    m().load();
    std::vector<bool> tracked;
    auto t = m().trackedDownload.observe([&](const runtime::TaskHandle& h) { tracked.push_back(static_cast<bool>(h)); });
    run(m().downloadMissingForSetup());
    // The handle is set once and emptied once, so both models were fetched within a single tracked
    // task.
    EXPECT_EQ(tracked, (std::vector<bool>{true, false}));
    EXPECT_TRUE(m().isReady());
    // the outdated language model was deleted and fetched again
    EXPECT_EQ(launcher.children.size(), 6u);
}

TEST_F(ManagerTest, UnsizedListingGivesAByteTotalOfOne) {
    list(qwenRepo, std::nullopt, {{"config.json", std::nullopt}, {"model.safetensors", std::nullopt}});
    // Replaces the 7 bytes that list() set for unsized files with the sizes the installed check
    // wants.
    curlWrites[urls.fileURL(qwenRepo, "config.json")] = 500;
    curlWrites[urls.fileURL(qwenRepo, "model.safetensors")] = 500;
    m().load();
    std::vector<std::int64_t> totals;
    auto c = m().exactByteCounts.observe([&](const auto& counts) { totals.push_back(counts.at(ModelID::qwen)); });
    run(m().download(ModelID::qwen));
    // The total is published once for the run, and with no sizes to add up it is 1, not 0.
    EXPECT_EQ(totals, std::vector<std::int64_t>{1});
    EXPECT_TRUE(m().isInstalled(ModelID::qwen));  // no expected size: curl's success decides
}

// --- progress --------------------------------------------------------------------------------------

TEST_F(ManagerTest, ProgressReportsAreClampedAndOnlyCountForTheActiveModel) {
    test::ScopedLocale english("en_US.UTF-8");
    // Set by hand because no run is going on, and reports count only for the active model.
    m().activeModel = ModelID::qwen;
    struct Case {
        double reported;
        std::int64_t done;
        double portion;
        double fraction;
        const char* detail;
    };
    // The language model stands second in `both`, so the fraction is 0.4 + 0.6 * portion: 0.5
    // gives 0.7. Portions below 0 and NaN count as 0, those above 1 as 1.
    const Case cases[] = {
        {-0.5, 0, 0.0, 0.4, "0 MB of 2.26 GB"},
        {0.5, 1131511208, 0.5, 0.7, "1.13 GB of 2.26 GB"},
        {1.7, 3000000000, 1.0, 1.0, "2.26 GB of 2.26 GB"},  // done above the total shows the total
        {std::nan(""), 0, 0.0, 0.4, "0 MB of 2.26 GB"},
    };
    for (const auto& c : cases) {
        m().reportProgress(ModelID::qwen, both, c.done, 2263022417, c.reported);
        EXPECT_EQ(m().activePortion(), c.portion);
        EXPECT_NEAR(m().fraction(), c.fraction, 1e-12);
        EXPECT_EQ(m().progressDetail(), c.detail);
    }
    // a one-model run shows its own portion
    m().reportProgress(ModelID::qwen, {ModelID::qwen}, 1, 4, 0.25);
    // As the only id, the model has the whole bar, so its portion of 0.25 is the fraction.
    EXPECT_NEAR(m().fraction(), 0.25, 1e-12);
    // a report of a model that is not active changes nothing
    m().reportProgress(ModelID::whisper, both, 2, 4, 0.5);
    EXPECT_NEAR(m().fraction(), 0.25, 1e-12);
    EXPECT_EQ(m().activePortion(), 0.25);
    // without byte counts the detail stays; a model not among the ids leaves the fraction
    m().reportProgress(ModelID::qwen, {ModelID::whisper}, std::nullopt, std::nullopt, 0.9);
    EXPECT_EQ(m().activePortion(), 0.9);
    EXPECT_NEAR(m().fraction(), 0.25, 1e-12);
    // Still the text of the report with 1 of 4 bytes, both of which round to 0 MB.
    EXPECT_EQ(m().progressDetail(), "0 MB of 0 MB");
}

TEST(ByteProgressText, InTheUsersLanguageAndLocale) {
    {
        test::ScopedLocale english("en_US.UTF-8");
        // Units are decimal and chosen for each number separately: 2263022417 bytes are 2.26 GB,
        // while the 421968768 below stay at 422 MB. The locale decides the decimal sign as well as
        // the words.
        EXPECT_EQ(ModelDownloadManager::byteProgressText(0, 2263022417), "0 MB of 2.26 GB");
    }
    {
        test::ScopedLocale german("de_DE.UTF-8");
        EXPECT_EQ(ModelDownloadManager::byteProgressText(421968768, 2263022417), "422 MB von 2,26 GB");
    }
}

TEST(DownloadErrorText, InTheUsersLanguage) {
    test::ScopedLocale german("de_DE.UTF-8");
    EXPECT_STREQ(DownloadError{}.what(), "Der Download wurde nicht fertig. Prüfe die Verbindung und versuche es erneut.");
}

// --- sizes -----------------------------------------------------------------------------------------

TEST_F(ManagerTest, RefreshSizesKeepsTheOldCountWhenTheHubFails) {
    test::ScopedLocale german("de_DE.UTF-8");
    run(m().refreshSizes());
    // Before any download Whisper counts 400, the variant folder's listing alone. A run raises it
    // to 800 by adding the tokenizer files.
    EXPECT_EQ(m().exactByteCounts(), (std::map<ModelID, std::int64_t>{{ModelID::whisper, 400}, {ModelID::qwen, 1000}}));
    EXPECT_EQ(m().exactSizeText(ModelID::whisper), "0 MB");
    http.responses[urls.listingURL(qwenRepo, std::nullopt)] = {200, R"([{"type":"file","path":"model.safetensors","size":2263022417}])"};
    // Whisper's listing now fails while the language model's succeeds, so one refresh shows both
    // an old count kept and a new one taken.
    http.responses[urls.listingURL(whisperRepo, turboFolder)] = {500, ""};
    run(m().refreshSizes());
    EXPECT_EQ(m().exactByteCounts().at(ModelID::whisper), 400);
    EXPECT_EQ(m().exactSizeText(ModelID::qwen), "2,26 GB");
    // No count was ever fetched for this model, so there is no text rather than a zero size.
    EXPECT_EQ(m().exactSizeText(ModelID::parakeet), std::nullopt);
}

// --- records ---------------------------------------------------------------------------------------

TEST_F(ManagerTest, LoadRecordsInstalledModelsWithoutARecord) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no installations.json
    };
    const Case cases[] = {
        {"no file", std::nullopt},
        {"not JSON", "{{{"},
        {"no revisions key", R"({"other":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the models and records of the previous case, so it has to come before anything
        // is placed for this one.
        fs::remove_all(root());
        if (c.file) writeRecords(*c.file);
        installQwen();
        // This model places no files here; the manager learns from the toolkit that it is present.
        toolkit.parakeetPresent = true;
        m().load();
        EXPECT_EQ(records(), nlohmann::json::parse(R"({"revisions":{"parakeet":"ultra-int8-1","qwen":"Qwen3-4B-Instruct-2507-4bit-1"}})"));
        EXPECT_EQ(m().missingIDs(), std::vector<ModelID>{ModelID::whisper});
        EXPECT_FALSE(m().isReady());
    }
}

TEST_F(ManagerTest, LoadNeverChangesARecordedRevision) {
    installWhisper();
    installQwen();
    // The files on disk are the turbo variant, but the record names another. load() leaves that
    // record alone, so the model counts as outdated. It does add the language model's missing
    // record, and the unknown "future" entry has to survive that rewrite.
    writeRecords(R"({"revisions":{"whisper":"large-v3-v20240930_626MB","future":"x"}})");
    m().load();
    EXPECT_EQ(m().installations->revision(ModelID::whisper), "large-v3-v20240930_626MB");
    EXPECT_EQ(records()["revisions"], nlohmann::json({{"whisper", "large-v3-v20240930_626MB"},
                                                      {"qwen", "Qwen3-4B-Instruct-2507-4bit-1"},
                                                      {"future", "x"}}));
    EXPECT_EQ(m().outdatedIDs(), std::vector<ModelID>{ModelID::whisper});
    EXPECT_TRUE(m().missingIDs->empty());
    // Nothing is missing, but an outdated model is enough to keep the manager from being ready.
    EXPECT_FALSE(m().isReady());
}

TEST_F(ManagerTest, RemoveDeletesFilesAndRecord) {
    installWhisper();
    installQwen();
    m().load();
    ASSERT_TRUE(m().isReady());
    m().remove(ModelID::whisper);
    EXPECT_FALSE(fs::exists(whisperBase()));
    EXPECT_EQ(records()["revisions"], nlohmann::json({{"qwen", "Qwen3-4B-Instruct-2507-4bit-1"}}));
    EXPECT_EQ(m().missingIDs(), std::vector<ModelID>{ModelID::whisper});
    EXPECT_EQ(m().lastError(), std::nullopt);
}

TEST_F(ManagerTest, RemoveThatCannotDeleteShowsTheSystemsText) {
    installQwen();
    m().load();
    {
        // The lock lasts for this block, so the checks after it run with normal access again.
        Undeletable locked(qwenFolder(), home.root());
        m().remove(ModelID::qwen);
    }
    EXPECT_TRUE(fs::exists(qwenFolder() / "config.json"));
    EXPECT_EQ(m().failedModelID(), ModelID::qwen);
    EXPECT_EQ(m().lastError(), std::system_category().message(EACCES));
    EXPECT_EQ(m().failureMessage(ModelID::qwen), m().lastError());
    // The files are still there, so their record stays too.
    EXPECT_EQ(m().installations->revision(ModelID::qwen), "Qwen3-4B-Instruct-2507-4bit-1");
}

TEST_F(ManagerTest, RemoveThatCannotWriteTheRecordsShowsTheSystemsText) {
    installQwen();
    m().load();
    // load() wrote this file for the model it found installed, so it has to go before a folder can
    // take its place.
    fs::remove(root() / "installations.json");
    fs::create_directories(root() / "installations.json" / "x");  // a folder in the file's place
    m().remove(ModelID::qwen);
    // The files are deleted before the records are written, and a failed write does not bring them
    // back. That is why the model is missing at the end.
    EXPECT_FALSE(fs::exists(qwenFolder()));
    EXPECT_EQ(m().failedModelID(), ModelID::qwen);
    EXPECT_EQ(m().lastError(), std::system_category().message(EISDIR));
    EXPECT_EQ(m().missingIDs(), both);
}

TEST_F(ManagerTest, DiscardTriesAgainWhileFilesAreLeft) {
    installQwen();
    m().load();
    runtime::TaskHandle h;
    {
        Undeletable locked(qwenFolder(), home.root());
        // The first attempt is made at once, without the clock moving. Four more follow 200 ms
        // apart, the last at 800 ms.
        h = start(m().discardPartialDownload(ModelID::qwen));
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(h.isDone());
            loop.advance(200ms);
        }
        EXPECT_TRUE(h.isDone());  // the fifth attempt was the last
    }
    EXPECT_TRUE(fs::exists(qwenFolder()));
    // The record is dropped even though the files could not be deleted, unlike with remove(),
    // which keeps it.
    EXPECT_EQ(m().installations->revision(ModelID::qwen), std::nullopt);

    auto again = start(m().discardPartialDownload(ModelID::qwen));
    EXPECT_TRUE(again.isDone());  // gone at the first attempt
    EXPECT_FALSE(fs::exists(qwenFolder()));
}
