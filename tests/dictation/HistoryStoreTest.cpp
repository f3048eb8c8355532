/*
 * Drives the history store through its JSON file in a temporary home: a test writes the file or
 * adds entries, then compares the list in memory with what is on disk. The fixture's open() builds
 * a fresh store over the same path, so calling it again plays the part of a restart. A prepared
 * file must therefore be written before open(), which is when its entries are read. Dates come
 * from the test loop, which the tests advance by hand, so they can be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/AppFolders.hpp"
#include "dictation/HistoryStore.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using namespace std::chrono;
using test::put;
using test::slurp;
namespace fs = std::filesystem;

namespace {

// The test loop's calendar starts at 2026-01-01 00:00:00 UTC, 788918400 s after 2001-01-01.
constexpr double kLoopStart = 788918400;

// The order of the members matters. The temporary home must exist before the path is asked for,
// and the loop must outlive the store that uses it. The connection is destroyed before the store
// it observes.
struct HistoryStoreTest : ::testing::Test {
    test::TempHome home;
    runtime::TestLoop loop;
    fs::path file = folders::applicationSupport() / "history.json";
    std::optional<HistoryStore> store;
    int notified = 0;
    runtime::Connection observing;

    // Disconnects before emplace() destroys the old store, and observes only after the new one has
    // loaded. The count starts at the first change after that: observing does not itself call the
    // handler, or two additions would give more than 2. The count is not reset by a second open().
    HistoryStore& open() {
        observing.disconnect();
        store.emplace(loop);
        observing = store->entries().observe([this](const auto&) { ++notified; });
        return *store;
    }
    const std::vector<HistoryEntry>& entries() const { return store->entries().get(); }
};

// A file of `count` entries "0" (newest) … "count-1", one second apart going back.
std::string fileOf(int count) {
    auto json = nlohmann::json::array();
    // Entry i is dated 1000 - i, so 200 entries run from 1000 down to 801. The text is the index,
    // which shows afterwards which entries were dropped.
    for (int i = 0; i < count; ++i) {
        json.push_back({{"id", Uuid::random().text()},
                        {"date", 1000.0 - i},
                        {"source", "dictation"},
                        {"raw", std::to_string(i)},
                        {"polished", std::to_string(i)}});
    }
    return json.dump();
}

}  // namespace

TEST_F(HistoryStoreTest, AddPutsTheNewestFirstDatedByTheClockAndSaves) {
    open();
    store->add("dictation", "  äh raw ", "Raw.");
    // A quarter of a second is exact in binary, so the saved number below has no rounding error.
    loop.advance(runtime::seconds(0.25));
    store->add("rewrite", "", "");
    EXPECT_EQ(notified, 2);
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[0].source, "rewrite");
    EXPECT_EQ(entries()[1].raw, "  äh raw ");  // stored as given
    EXPECT_EQ(entries()[1].date, sys_days{2026y / January / 1});
    EXPECT_EQ(entries()[0].date, sys_days{2026y / January / 1} + milliseconds(250));
    EXPECT_NE(entries()[0].id, entries()[1].id);

    // Compared as text, not as parsed JSON, to pin the key order, the missing spaces, the
    // unescaped ä and the ".0" on whole seconds.
    EXPECT_EQ(slurp(file),
              fmt::format(R"([{{"id":"{}","date":{},"source":"rewrite","raw":"","polished":""}},)"
                          R"({{"id":"{}","date":{},"source":"dictation","raw":"  äh raw ","polished":"Raw."}}])",
                          entries()[0].id.text(), "788918400.25", entries()[1].id.text(),
                          "788918400.0"));

    // A copy is needed, because open() destroys the list that entries() refers to.
    const auto saved = entries();
    open();
    EXPECT_EQ(entries(), saved);
}

TEST_F(HistoryStoreTest, DatesAreSecondsSinceTheStartOf2001) {
    // 86400 s is one day, hence January 2, and a negative date falls before 2001. The first date
    // has no decimal point, so whole numbers must load too.
    put(file, R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":86400,"source":"meeting",)"
              R"("raw":"r","polished":"p"},)"
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5E","date":-0.5,"source":"meeting",)"
              R"("raw":"r","polished":"p"}])");
    open();
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[0].date, sys_days{2001y / January / 2});
    EXPECT_EQ(entries()[1].date, sys_days{2001y / January / 1} - milliseconds(500));
    loop.advance(runtime::seconds(0.5));
    store->add("dictation", "a", "b");
    const auto json = nlohmann::json::parse(slurp(file));
    EXPECT_EQ(json[0]["date"].get<double>(), kLoopStart + 0.5);
    EXPECT_EQ(json[1]["date"].get<double>(), 86400.0);
    EXPECT_EQ(json[2]["date"].get<double>(), -0.5);
}

TEST_F(HistoryStoreTest, KeepsAtMost200AfterAnAddition) {
    open();
    for (int i = 0; i < 3; ++i) store->add("dictation", std::to_string(i), "");
    EXPECT_EQ(entries().size(), 3u);

    put(file, fileOf(200));
    open();
    store->add("dictation", "new", "");
    ASSERT_EQ(entries().size(), 200u);
    EXPECT_EQ(entries().front().raw, "new");
    EXPECT_EQ(entries().back().raw, "198");  // the oldest, "199", went
    // Reading the file again shows that the shortened list is also what was saved.
    open();
    EXPECT_EQ(entries().size(), 200u);
}

// The limit is applied by add(), not by loading. Here 250 + 1 entries are cut to 200: the new one,
// then "0" to "198".
TEST_F(HistoryStoreTest, LongerFileLoadsWholeAndIsCutAtTheNextAddition) {
    put(file, fileOf(250));
    open();
    ASSERT_EQ(entries().size(), 250u);
    EXPECT_EQ(entries().front().raw, "0");  // file order, nothing sorted
    EXPECT_EQ(entries().back().raw, "249");
    store->add("dictation", "new", "new");
    ASSERT_EQ(entries().size(), 200u);
    EXPECT_EQ(entries()[0].raw, "new");
    EXPECT_EQ(entries()[1].raw, "0");
    EXPECT_EQ(entries()[199].raw, "198");
    EXPECT_EQ(nlohmann::json::parse(slurp(file)).size(), 200u);
}

// Ids need not be unique in a file. Two of the three entries share the id ending in F, and one
// call removes both with a single notification.
TEST_F(HistoryStoreTest, RemoveTakesEveryEntryWithTheIdAndAlwaysSaves) {
    // The date is passed as text so that one helper can build both the input "1" and the saved
    // form "1.0".
    const auto entry = [](const char* last, const char* date) {
        return fmt::format(R"({{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5{}","date":{},)"
                           R"("source":"s","raw":"r","polished":"p"}})",
                           last, date);
    };
    put(file, fmt::format("[{},{},{}]", entry("F", "1"), entry("0", "2"), entry("F", "3")));
    open();
    ASSERT_EQ(entries().size(), 3u);

    // An unknown id leaves the list alone, yet observers are told and the file is written, which
    // the change from "1" to "1.0" proves.
    store->remove(Uuid::random());
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(slurp(file), fmt::format("[{},{},{}]", entry("F", "1.0"), entry("0", "2.0"),
                                       entry("F", "3.0")));  // rewritten, same entries

    store->remove(*Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(slurp(file), fmt::format("[{}]", entry("0", "2.0")));
    open();
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(HistoryStoreTest, ExtraKeysLoadAndDisappearAtTheNextSave) {
    put(file, R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","tags":["a"],"date":1.5,)"
              R"("source":"rewrite","raw":"r","polished":"p"}])");
    open();
    ASSERT_EQ(entries().size(), 1u);
    // Removing an unknown id forces a save without changing the entries.
    store->remove(Uuid::random());
    EXPECT_EQ(slurp(file), R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":1.5,)"
                           R"("source":"rewrite","raw":"r","polished":"p"}])");
    EXPECT_FALSE(fs::exists(file.string() + ".invalid"));
}

TEST_F(HistoryStoreTest, DatesFarOutsideTheClockRangeAreHeldAtItsEdge) {
    // 1e300 seconds cannot be held by the clock's integer count, and converting such a double
    // directly would be undefined behaviour. The test asks only for a date after 2100, as the
    // exact edge depends on the clock's resolution.
    put(file, R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":1e300,"source":"s",)"
              R"("raw":"r","polished":"p"}])");
    open();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_GT(entries()[0].date, sys_days{2100y / January / 1});
}
