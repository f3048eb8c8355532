/*
 * Exercises the model hub client with no network, no real process and no real waiting: listings
 * come from a fake HTTP client, downloads become children of a fake launcher, and a test loop
 * moves the clock. A download test plays curl's part itself, writing bytes into a temporary folder
 * while the client's coroutine polls the file's size. The usual order is to fetch, run the loop
 * until idle so that the child is launched, write the file, end the child, then advance 400 ms so
 * that a poll sees the outcome. The remaining tests check URL building, listing decoding, path
 * checks and byte formatting directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "models/ModelHubClient.hpp"
#include "platform/fake/FakeHttpClient.hpp"
#include "platform/fake/FakeProcessLauncher.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;
using namespace std::chrono_literals;
using runtime::Task;
namespace fs = std::filesystem;

namespace {

// Members are constructed in order of declaration and destroyed in reverse, so the client must
// stay below the loop and the fakes it is built from.
struct Hub : ::testing::Test {
    runtime::TestLoop loop;
    fake::FakeHttpClient http;
    fake::FakeProcessLauncher launcher;
    // The base URL ends in a slash, yet the URLs expected below have a single slash after the
    // host.
    ModelHubClient client{"https://hub.test/", http, launcher,
                          runtime::Runtime{loop, loop.pool(), loop}};
    // Shared by every fetch of a test, so cancelling it also stops later fetches until it is
    // reset.
    DownloadRun run;
    fs::path folder;
    // The byte counts reported so far, in order, each including the 10 bytes that fetchTask passes
    // as already done.
    std::vector<std::int64_t> progress;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "lark-hub-XXXXXX").string();
        // mkdtemp fills in the X's in place, hence the mutable string; each test gets a folder of
        // its own.
        folder = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        // end every child still running, so that no task is left waiting
        for (auto& c : launcher.children) {
            if (c->running) c->finish(0);
        }
        // Spans at least two polls of 400 ms, so the waiting downloads notice that their children
        // have ended before the folder and the members go away.
        loop.advance(1s);
        fs::remove_all(folder);
    }

    // Replaces the whole file: bytes is its new total size, not an amount to append.
    void writeFile(const std::string& rel, std::size_t bytes) {
        fs::create_directories((folder / rel).parent_path());
        // The temporary stream is closed at the end of the statement, so the full size is on disk
        // before the caller moves the clock.
        std::ofstream(folder / rel, std::ios::binary) << std::string(bytes, 'x');
    }
    // A coroutine member, not a capturing lambda: the task outlives this call.
    Task<> fetchTask(std::string path, std::optional<std::int64_t> expected) {
        DownloadProgress record = [this](double, std::int64_t done, std::int64_t) {
            progress.push_back(done);
        };
        // The 10 is added to every report: a file with 300 bytes on disk is reported as 310, and a
        // complete one of 1000 as 1010.
        co_await client.downloadFile("org/model", path, expected, folder, run, 10, 2000,
                                     std::move(record));
    }
    // Only queues the download; nothing is launched until the loop runs. The handle may be
    // dropped, and the download still goes on.
    runtime::TaskHandle fetch(const std::string& path, std::optional<std::int64_t> expected) {
        return runtime::spawn(loop, fetchTask(path, expected));
    }
    // The task must have ended with an error, since rethrowing a null exception pointer is
    // undefined. The predicate gets the exception by reference, so dynamic_cast sees its real
    // type.
    static bool failedWith(const runtime::TaskHandle& h, auto predicate) {
        try {
            std::rethrow_exception(h.error());
        } catch (const std::exception& e) {
            return predicate(e);
        }
    }
};

}  // namespace

TEST_F(Hub, ListingAndFileURLs) {
    // A missing and an empty subpath both mean the root, which is listed without recursion; only a
    // subpath adds recursive=1.
    EXPECT_EQ(client.listingURL("org/model", std::nullopt), "https://hub.test/api/models/org/model/tree/main");
    EXPECT_EQ(client.listingURL("org/model", ""), "https://hub.test/api/models/org/model/tree/main");
    EXPECT_EQ(client.listingURL("org/model", "openai_whisper-large v3"),
              "https://hub.test/api/models/org/model/tree/main/openai_whisper-large%20v3?recursive=1");
    // Slashes stay as separators, but a bare # would start a fragment and a bare ? a query, so
    // both are escaped.
    EXPECT_EQ(client.fileURL("org/model", "a b/c#d?.bin"),
              "https://hub.test/org/model/resolve/main/a%20b/c%23d%3F.bin");
    // Text outside ASCII is escaped byte by byte in UTF-8: Ü is the two bytes C3 9C.
    EXPECT_EQ(client.fileURL("org/model", "Ü.json"), "https://hub.test/org/model/resolve/main/%C3%9C.json");
}

TEST_F(Hub, CurlArgumentVectorWithAndWithoutResume) {
    const std::vector<std::string> fresh{"-sS", "-L", "--fail", "--retry", "30", "--retry-delay", "2",
                                         "--retry-all-errors", "--speed-limit", "80000", "--speed-time",
                                         "25", "-o", "/m/f.bin", "https://u"};
    EXPECT_EQ(client.curlArguments(false, "/m/f.bin", "https://u"), fresh);
    auto resumed = fresh;
    // Index 12 is "-o", so the pair goes in just after the "25" of --speed-time. With "-C -" curl
    // works out the resume offset from the output file itself.
    resumed.insert(resumed.begin() + 12, {"-C", "-"});
    EXPECT_EQ(client.curlArguments(true, "/m/f.bin", "https://u"), resumed);
}

// Of seven entries four remain: the directory, .gitattributes and README.md are dropped, and the
// others keep the listing's order.
TEST(HubListing, DecodesFilesOnlyInOrder) {
    const auto body = R"([
        {"type":"file","path":".gitattributes","size":10},
        {"type":"directory","path":"sub","size":0},
        {"type":"file","path":"b.json","size":5,"oid":"x"},
        {"type":"file","path":"README.md","size":3},
        {"type":"file","path":"a.bin","size":null,"lfs":{"size":99}},
        {"type":"file","path":"c.bin"},
        {"type":"file","path":"d.bin","size":-4}
    ])";
    const auto files = ModelHubClient::decodeListing(body, std::nullopt);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], (HuggingFaceFile{"b.json", 5, "file"}));
    // A null size reads as absent, and the 99 under "lfs" is not used in its place.
    EXPECT_EQ(files[1], (HuggingFaceFile{"a.bin", std::nullopt, "file"}));
    EXPECT_EQ(files[2].path, "c.bin");
    EXPECT_EQ(files[3].size, std::nullopt);  // a negative size counts as absent
    // An empty body counts as an empty listing, whereas "{}" is refused in the next test.
    EXPECT_TRUE(ModelHubClient::decodeListing("", std::nullopt).empty());
    EXPECT_TRUE(ModelHubClient::decodeListing("[]", std::nullopt).empty());
}

// Two kinds of refusal: a body of the wrong shape gives HubResponseError, while a well-formed
// entry whose path is unsafe or lies outside the requested folder gives DownloadError.
TEST(HubListing, RejectsWhatIsNotAListingAndPathsThatEscape) {
    struct Case {
        const char* body;
        std::optional<std::string> subpath;
        bool downloadError;  // else a decoding error
    };
    // The subpath is matched by whole components: "vx/x.bin" starts with the letter v but is not
    // inside "v". Starting with "v/" is not enough either, as "v/../../x" climbs out again.
    // Without a subpath the listing is not recursive, so even "nested/x.bin" is refused.
    const Case cases[] = {
        {"{}", std::nullopt, false},
        {"not json", std::nullopt, false},
        {R"([{"type":"file"}])", std::nullopt, false},
        {R"([{"type":"file","path":"a","size":"12"}])", std::nullopt, false},
        {R"([{"type":"file","path":"../../.bashrc","size":1}])", std::nullopt, true},
        {R"([{"type":"file","path":"/etc/passwd","size":1}])", std::nullopt, true},
        {R"([{"type":"file","path":"v/../../x","size":1}])", "v", true},
        {R"([{"type":"file","path":"other/x.bin","size":1}])", "v", true},
        {R"([{"type":"file","path":"vx/x.bin","size":1}])", "v", true},
        {R"([{"type":"file","path":"nested/x.bin","size":1}])", std::nullopt, true},
        {R"([{"type":"file","path":"a\\b","size":1}])", std::nullopt, true},
        {R"([{"type":"file","path":"a\nb","size":1}])", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        if (c.downloadError) {
            EXPECT_THROW(ModelHubClient::decodeListing(c.body, c.subpath), DownloadError);
        } else {
            EXPECT_THROW(ModelHubClient::decodeListing(c.body, c.subpath), HubResponseError);
        }
    }
    // The counterpart: below a subpath, deeper folders are accepted.
    EXPECT_EQ(ModelHubClient::decodeListing(R"([{"type":"file","path":"v/w/x.bin","size":1}])", "v").size(), 1u);
}

TEST(HubPaths, SafeRelativePaths) {
    // Dots are refused only when they make up a whole component, so "a..b" passes.
    for (const char* good : {"a", "a/b.bin", "AudioEncoder.mlmodelc/weights/weight.bin", "ü/漢.json", "a..b"}) {
        EXPECT_TRUE(isSafeRelativePath(good)) << good;
    }
    // The last two are invalid UTF-8: C3 is a lead byte with nothing after it, and C0 AF is an
    // overlong form of the slash.
    for (const char* bad : {"", "/a", "a//b", "./a", "a/.", "..", "a/../b", "a\\b", "a\x01", "\xC3", "\xC0\xAF"}) {
        EXPECT_FALSE(isSafeRelativePath(bad)) << bad;
    }
}

TEST(FormatBytes, LocalesAndThresholds) {
    struct Case {
        std::int64_t bytes;
        const char* locale;
        const char* text;
    };
    // Units are decimal, with two places for GB and none for MB. The unit is chosen before
    // rounding: 999999999 is below 10^9, so it stays in MB and rounds to 1,000 MB instead of
    // becoming 1.00 GB. The locale sets the decimal mark.
    const Case cases[] = {
        {1273974400, "en_US", "1.27 GB"}, {421968768, "en_US", "422 MB"}, {0, "en_US", "0 MB"},
        {999999999, "en_US", "1,000 MB"}, {1273974400, "de_DE", "1,27 GB"}, {2263022417, "en_US", "2.26 GB"},
        {1500000, "en_US", "2 MB"},  // halves go up
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes, c.locale), c.text) << c.bytes << " " << c.locale;
}

TEST_F(Hub, ListingFailures) {
    // The coroutine reaches this through the closure, so the lambda needs a name that lives until
    // loop.run returns.
    auto list = [this]() -> Task<std::vector<HuggingFaceFile>> {
        co_return co_await client.listFiles("org/model", std::nullopt);
    };
    EXPECT_THROW(loop.run(list()), HubResponseError);  // 404
    // A 204 with no body is a success with no files, not a failure.
    http.responses[client.listingURL("org/model", std::nullopt)] = {204, ""};
    EXPECT_TRUE(loop.run(list()).empty());
    // The reply registered above is still there, but a transport failure takes precedence and
    // reaches the caller as its own type.
    http.transportFails = true;
    EXPECT_THROW(loop.run(list()), platform::HttpTransportError);
}

TEST_F(Hub, RemoteByteCountSumsSizesAndGivesNoneBelowOne) {
    auto count = [this](std::optional<std::string> sub) -> Task<std::optional<std::int64_t>> {
        co_return co_await client.remoteByteCount("org/model", sub);
    };
    // The entry without a size adds nothing: 5 + 7 = 12.
    http.responses[client.listingURL("org/model", "v")] = {
        200, R"([{"type":"file","path":"v/a","size":5},{"type":"file","path":"v/b"},{"type":"file","path":"v/c","size":7}])"};
    EXPECT_EQ(loop.run(count("v")), 12);
    // The one file has no size, so the sum is 0, which is given as no count at all.
    http.responses[client.listingURL("org/model", std::nullopt)] = {200, R"([{"type":"file","path":"a"}])"};
    EXPECT_EQ(loop.run(count(std::nullopt)), std::nullopt);
    // The first size is already the largest int64, so adding 9 would overflow.
    http.responses[client.listingURL("org/model", "v")] = {
        200, R"([{"type":"file","path":"v/a","size":9223372036854775807},{"type":"file","path":"v/b","size":9}])"};
    EXPECT_EQ(loop.run(count("v")), std::numeric_limits<std::int64_t>::max());  // saturates
}

// The 1000 bytes on disk match the listed size, so no child is started and a single report of 10 +
// 1000 is made.
TEST_F(Hub, CompleteFileIsNotFetchedAgain) {
    writeFile("w/f.bin", 1000);
    auto h = fetch("w/f.bin", 1000);
    loop.runUntilIdle();
    EXPECT_TRUE(h.isDone());
    EXPECT_FALSE(h.error());
    EXPECT_TRUE(launcher.children.empty());
    EXPECT_EQ(progress, std::vector<std::int64_t>{1010});
}

TEST_F(Hub, ShorterFileResumesLongerOrUnsizedFileStartsAfresh) {
    writeFile("short.bin", 100);
    fetch("short.bin", 1000);
    loop.runUntilIdle();
    ASSERT_EQ(launcher.children.size(), 1u);
    const auto& args = launcher.children[0]->arguments;
    ASSERT_GE(args.size(), 4u);
    // The last three arguments are "-o", the path and the URL, so the resume pair sits just before
    // them.
    EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end() - 3), (std::vector<std::string>{"-C", "-"}));
    EXPECT_TRUE(fs::exists(folder / "short.bin"));

    // A file longer than listed cannot be the beginning of the right one, and without a listed
    // size there is nothing to judge a leftover by, so both start over.
    writeFile("long.bin", 2000);
    fetch("long.bin", 1000);
    writeFile("unsized.bin", 10);
    fetch("unsized.bin", std::nullopt);
    loop.runUntilIdle();
    ASSERT_EQ(launcher.children.size(), 3u);
    for (int i : {1, 2}) {
        const auto& a = launcher.children[i]->arguments;
        EXPECT_EQ(std::find(a.begin(), a.end(), "-C"), a.end());
    }
    // The fake child writes nothing, so the absence of the files shows that the client deleted the
    // old ones.
    EXPECT_FALSE(fs::exists(folder / "long.bin"));
    EXPECT_FALSE(fs::exists(folder / "unsized.bin"));
}

// With a listed size the file's size decides and the exit status does not matter; without one the
// exit status decides.
TEST_F(Hub, ExitStatusAndSizeDecideTheOutcome) {
    struct Case {
        std::optional<std::int64_t> expected;
        std::size_t written;
        int status;
        bool succeeds;
    };
    const Case cases[] = {
        {1000, 1000, 0, true},  {1000, 1000, 22, true},  // complete despite curl's failure
        {1000, 999, 0, false},  {1000, 999, 22, false},
        {std::nullopt, 5, 0, true}, {std::nullopt, 5, 7, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // A new name for each case keeps the previous case's file from being resumed or taken as
        // complete.
        const std::string name = "f" + std::to_string(n++) + ".bin";
        auto h = fetch(name, c.expected);
        loop.runUntilIdle();
        ASSERT_FALSE(launcher.children.empty());
        // Written only after the launch: 1000 bytes found beforehand would count as complete and
        // no child would be started.
        writeFile(name, c.written);
        launcher.children.back()->finish(c.status);
        // The child's end is noticed at the next poll, so the clock has to move first.
        loop.advance(400ms);
        ASSERT_TRUE(h.isDone());
        if (c.succeeds) {
            EXPECT_FALSE(h.error());
        } else {
            EXPECT_TRUE(failedWith(h, [](const std::exception& e) { return dynamic_cast<const DownloadError*>(&e) != nullptr; }));
        }
    }
}

// A hub that sends more than a file may hold is stopped at the next poll, not when the disk is
// full: past the listed size, or past the limit for a file listed without one.
TEST_F(Hub, AFileGrowingPastWhatItMayHoldIsKilledAtThePoll) {
    CurlTuning tuning;
    tuning.unsizedLimitBytes = 5000;
    // This client is local to the test, so its downloads have to end before the body returns;
    // TearDown comes too late for them.
    ModelHubClient capped{"https://hub.test/", http, launcher, runtime::Runtime{loop, loop.pool(), loop}, tuning};
    struct Case {
        const char* name;
        std::optional<std::int64_t> expected;
        std::int64_t limit;
    };
    const Case cases[] = {{"listed", 1000, 1000}, {"unsized", std::nullopt, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bin";
        // Captures nothing and takes all it needs as parameters, so the coroutine does not depend
        // on the closure. The client and the run are references and must outlive it.
        auto task = [](ModelHubClient& cl, std::string path, std::optional<std::int64_t> expected, fs::path folder,
                       DownloadRun& run) -> Task<> {
            DownloadProgress none;
            co_await cl.downloadFile("org/model", path, expected, folder, run, 0, 1, std::move(none));
        };
        auto h = runtime::spawn(loop, task(capped, name, c.expected, folder, run));
        loop.runUntilIdle();
        auto child = launcher.children.back();
        writeFile(name, static_cast<std::size_t>(c.limit));  // as much as it may hold: it goes on
        loop.advance(400ms);
        EXPECT_TRUE(child->running);
        // One byte over is enough: 1001 for the listed file, 5001 for the unsized one.
        writeFile(name, static_cast<std::size_t>(c.limit + 1));
        loop.advance(400ms);
        EXPECT_TRUE(child->killed);
        ASSERT_TRUE(h.isDone());
        EXPECT_TRUE(failedWith(h, [&](const std::exception& e) {
            const auto* large = dynamic_cast<const DownloadTooLarge*>(&e);
            return large && large->path == name && large->limit == c.limit;
        }));
    }
    // curl ending on its own between two polls with too much: refused all the same
    auto h = runtime::spawn(loop, [](ModelHubClient& cl, fs::path folder, DownloadRun& run) -> Task<> {
        // The closure is a temporary that is gone before the task runs, which is fine only because
        // it has no captures.
        DownloadProgress none;
        co_await cl.downloadFile("org/model", "quick.bin", std::nullopt, folder, run, 0, 1, std::move(none));
    }(capped, folder, run));
    loop.runUntilIdle();
    writeFile("quick.bin", 5001);
    // Exit status 0 would normally settle an unsized file as a success; the size limit still comes
    // first.
    launcher.children.back()->finish(0);
    loop.advance(400ms);
    ASSERT_TRUE(h.isDone());
    EXPECT_TRUE(failedWith(h, [](const std::exception& e) { return dynamic_cast<const DownloadTooLarge*>(&e); }));
}

TEST_F(Hub, ProgressIsPolledEveryFourTenthsOfASecond) {
    auto h = fetch("p.bin", 1000);
    loop.runUntilIdle();
    // The first report comes at the start, before any file exists: 10 + 0.
    EXPECT_EQ(progress, std::vector<std::int64_t>{10});
    writeFile("p.bin", 300);
    // One millisecond short of the interval, so nothing new is reported; the next one completes
    // the 400.
    loop.advance(399ms);
    EXPECT_EQ(progress.size(), 1u);
    loop.advance(1ms);
    EXPECT_EQ(progress.back(), 310);
    writeFile("p.bin", 1000);
    launcher.children[0]->finish(0);
    loop.advance(400ms);
    EXPECT_TRUE(h.isDone());
    EXPECT_EQ(progress.back(), 1010);
}

TEST_F(Hub, CancelKillsTheChildWithinOnePollAndLaterFetchesStopAtOnce) {
    auto h = fetch("c.bin", 1000);
    loop.runUntilIdle();
    ASSERT_EQ(launcher.children.size(), 1u);
    run.cancel();  // the user's Cancel, from the main thread
    // The kill happens inside cancel itself, before the loop runs again; the task ends only once
    // the clock reaches a poll.
    EXPECT_TRUE(launcher.children[0]->killed);
    loop.advance(400ms);
    ASSERT_TRUE(h.isDone());
    EXPECT_TRUE(isCancellation(h.error()));

    // The run stays cancelled, so a new fetch fails before it launches anything.
    auto again = fetch("d.bin", 1000);
    loop.runUntilIdle();
    EXPECT_TRUE(isCancellation(again.error()));
    EXPECT_EQ(launcher.children.size(), 1u);  // no second child
    run.reset();
    fetch("d.bin", 1000);
    loop.runUntilIdle();
    EXPECT_EQ(launcher.children.size(), 2u);
}

TEST_F(Hub, CancellingTheTaskKillsTheChild) {
    auto h = fetch("t.bin", 1000);
    loop.runUntilIdle();
    // Cancels the task instead of the run. No time has to pass: running the queued work is enough
    // to kill the child and end the task.
    h.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(h.isDone());
    EXPECT_TRUE(isCancellation(h.error()));
    EXPECT_TRUE(launcher.children[0]->killed);
    // Cancelling one task marks the shared run as well, so further fetches on it would stop too.
    EXPECT_TRUE(run.isCancelled());
}

TEST_F(Hub, LaunchFailureDetachesAndPassesTheErrorOn) {
    launcher.nextLaunchFails = true;
    auto h = fetch("l.bin", 1000);
    loop.runUntilIdle();
    // The launcher's system_error arrives with its own type, so a failed start can be told from a
    // failed download or a cancel.
    EXPECT_TRUE(failedWith(h, [](const std::exception& e) { return dynamic_cast<const std::system_error*>(&e) != nullptr; }));
    EXPECT_FALSE(isCancellation(h.error()));
}

TEST_F(Hub, UnsafePathIsRefusedBeforeAnythingTouchesTheDisk) {
    auto h = fetch("../escape.bin", 1000);
    loop.runUntilIdle();
    EXPECT_TRUE(failedWith(h, [](const std::exception& e) { return dynamic_cast<const DownloadError*>(&e) != nullptr; }));
    // The path is checked before the launch, so no child is started.
    EXPECT_TRUE(launcher.children.empty());
}

TEST(IsCancellation, OnlyTheCancellationError) {
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(runtime::Cancelled{})));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(DownloadError{})));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
    // A task that succeeded has a null error, so its error can be passed in without a check.
    EXPECT_FALSE(isCancellation(nullptr));
}
