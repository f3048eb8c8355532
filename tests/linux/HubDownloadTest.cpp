// The model-hub client against a hub on 127.0.0.1, with the real curl program and libcurl.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "models/ModelHubClient.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "runtime/SteadyClock.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"
#include "tests/support/FakeHub.hpp"

using namespace lark;
using namespace std::chrono_literals;
using runtime::Task;
namespace fs = std::filesystem;

namespace {

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Real threads, real time: curl runs as a real process. The main executor is a TestLoop that the
// test drives until the task ends.
struct HubE2E : ::testing::Test {
    test::FakeHub hub;
    runtime::TestLoop main;
    runtime::ThreadPool pool{2};
    runtime::SteadyClock clock;
    linux_::CurlHttpClient http;
    linux_::PosixProcessLauncher launcher;
    CurlTuning quick{/*retries=*/1, /*retryDelaySeconds=*/1, /*speedLimit=*/1, /*speedTime=*/5};
    ModelHubClient client{hub.base(), http, launcher, runtime::Runtime{main, pool, clock}, quick};
    DownloadRun run;
    fs::path folder;
    std::int64_t lastDone = -1;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "lark-hube2e-XXXXXX").string();
        folder = ::mkdtemp(tmpl.data());
    }
    void TearDown() override { fs::remove_all(folder); }

    Task<> fetchTask(std::string path, std::optional<std::int64_t> expected) {
        DownloadProgress record = [this](double, std::int64_t done, std::int64_t) { lastDone = done; };
        co_await client.downloadFile("org/model", path, expected, folder, run, 0, 1, std::move(record));
    }
    // Runs a task on the real pool and clock, driving the main loop until it ends.
    template <class T>
    T runReal(Task<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        auto wrap = [](Task<T> t, std::shared_ptr<std::optional<T>> out) -> Task<> { out->emplace(co_await std::move(t)); };
        auto h = runtime::spawn(main, wrap(std::move(task), result));
        EXPECT_TRUE(main.runUntil([&] { return h.isDone(); }, 60s));
        if (h.error()) std::rethrow_exception(h.error());
        return std::move(**result);
    }
    Task<std::vector<HuggingFaceFile>> list(std::string repo) { co_return co_await client.listFiles(repo, std::nullopt); }

    std::exception_ptr fetch(const std::string& path, std::optional<std::int64_t> expected) {
        auto h = runtime::spawn(main, fetchTask(path, expected));
        EXPECT_TRUE(main.runUntil([&] { return h.isDone(); }, 60s));
        main.runUntilIdle();
        return h.error();
    }
};

}  // namespace

TEST_F(HubE2E, ListsThroughTheHubsJsonInterface) {
    hub.addFile("org/model", "config.json", {"{}"});
    hub.addFile("org/model", "weights.bin", {pattern(5000)});
    hub.addFile("org/model", "sub/nested.bin", {"x"});
    auto files = runReal(list("org/model"));
    ASSERT_EQ(files.size(), 2u);  // the top level only
    EXPECT_EQ(files[0], (HuggingFaceFile{"config.json", 2, "file"}));
    EXPECT_EQ(files[1].size, 5000);

    hub.setListing("org/broken", "<html>", 200);
    EXPECT_THROW(runReal(list("org/broken")), HubResponseError);
    hub.setListing("org/gone", "", 500);
    EXPECT_THROW(runReal(list("org/gone")), HubResponseError);
}

TEST_F(HubE2E, FetchesAndResumesWithTheRealCurl) {
    const auto content = pattern(300000);
    hub.addFile("org/model", "dir/weights.bin", {content});
    EXPECT_FALSE(fetch("dir/weights.bin", 300000));
    EXPECT_TRUE(slurp(folder / "dir/weights.bin") == content);
    EXPECT_EQ(lastDone, 300000);
    EXPECT_TRUE(hub.rangeHeaders().empty());

    // a partial file is continued from where it stopped
    std::ofstream(folder / "dir/weights.bin", std::ios::binary | std::ios::trunc) << content.substr(0, 1000);
    EXPECT_FALSE(fetch("dir/weights.bin", 300000));
    EXPECT_TRUE(slurp(folder / "dir/weights.bin") == content);
    ASSERT_EQ(hub.rangeHeaders().size(), 1u);
    EXPECT_EQ(hub.rangeHeaders()[0], "bytes=1000-");
}

TEST_F(HubE2E, ABodyShorterThanListedFails) {
    hub.addFile("org/model", "short.bin", {pattern(1000)});
    EXPECT_THROW(std::rethrow_exception(fetch("short.bin", 2000)), DownloadError);
    hub.addFile("org/model", "missing-on-server.bin", {"", std::nullopt, 404});
    EXPECT_THROW(std::rethrow_exception(fetch("missing-on-server.bin", 10)), DownloadError);
}

TEST_F(HubE2E, CancelWhileTheBodyStreamsKillsCurl) {
    test::FakeHub::File slow{pattern(2'000'000)};
    slow.delayPerChunk = 50ms;
    hub.addFile("org/model", "slow.bin", slow);
    auto h = runtime::spawn(main, fetchTask("slow.bin", 2'000'000));
    // wait until curl has written something, then cancel as the user would
    ASSERT_TRUE(main.runUntil([&] { return lastDone > 0; }, 20s));
    const auto started = std::chrono::steady_clock::now();
    run.cancel();
    ASSERT_TRUE(main.runUntil([&] { return h.isDone(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // within a poll or two, not the body's minutes
    EXPECT_TRUE(isCancellation(h.error()));
    EXPECT_LT(fs::file_size(folder / "slow.bin"), 2'000'000u);  // the partial file stays for a resume
}

// A hub that sends more than the file may hold, announced or in chunks without a length: curl is
// stopped within a poll or two, long before the body's end, with an error that says so.
TEST_F(HubE2E, AFileGrowingPastWhatItMayHoldIsStoppedAtOnce) {
    CurlTuning tuning = quick;
    tuning.unsizedLimitBytes = 64 * 1024;
    ModelHubClient capped{hub.base(), http, launcher, runtime::Runtime{main, pool, clock}, tuning};
    struct Case {
        const char* name;
        bool chunked;
        std::optional<std::int64_t> expected;  // none: listed without a size
    };
    const Case cases[] = {
        {"announced", false, 64 * 1024},
        {"chunked", true, 64 * 1024},
        {"unsized", true, std::nullopt},
    };
    const std::size_t bodySize = 16'000'000;  // 10 s at this pace
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(c.name) + ".bin";
        test::FakeHub::File file{pattern(bodySize)};
        file.delayPerChunk = 10ms;
        file.slowChunk = 16 * 1024;
        file.chunked = c.chunked;
        hub.addFile("org/model", path, file);
        const auto started = std::chrono::steady_clock::now();
        auto task = [](ModelHubClient& cl, std::string p, std::optional<std::int64_t> expected, fs::path folder,
                       DownloadRun& run) -> Task<> {
            DownloadProgress none;
            co_await cl.downloadFile("org/model", p, expected, folder, run, 0, 1, std::move(none));
        };
        auto h = runtime::spawn(main, task(capped, path, c.expected, folder, run));
        ASSERT_TRUE(main.runUntil([&] { return h.isDone(); }, 20s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // a poll or two, even on a busy machine
        ASSERT_TRUE(h.error());
        try {
            std::rethrow_exception(h.error());
        } catch (const DownloadTooLarge& e) {
            EXPECT_EQ(e.path, path);
            EXPECT_EQ(e.limit, 64 * 1024);
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "another error: " << e.what();
        }
        EXPECT_LT(fs::file_size(folder / path), bodySize);
    }
}
