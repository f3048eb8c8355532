/*
 * Checks a store of dictionary entries against the JSON file it keeps in a temporary home folder.
 * The tests change the store and then compare the entries in memory, the number of notifications
 * an observer got and the bytes on disk. Opening the store a second time stands for a restart,
 * since what it then shows has to come from the file. The operations differ in when they save and
 * when they notify, and the expected counts pin down those differences.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/AppFolders.hpp"
#include "dictation/DictionaryStore.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using test::put;
using test::slurp;
namespace fs = std::filesystem;

namespace {

const auto kId = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

struct DictionaryStoreTest : ::testing::Test {
    test::TempHome home;
    fs::path file = folders::applicationSupport() / "dictionary.json";
    std::optional<DictionaryStore> store;
    int notified = 0;
    runtime::Connection observing;

    DictionaryStore& open() {
        // The connection belongs to the old store's value, so it is cut before emplace() destroys
        // that store. The count in notified carries on across a reopening.
        observing.disconnect();
        store.emplace();
        observing = store->dictionary().observe([this](const CustomDictionary&) { ++notified; });
        return *store;
    }
    const std::vector<CustomDictionary::Entry>& entries() const {
        return store->dictionary()->entries;
    }
};

}  // namespace

TEST_F(DictionaryStoreTest, AddTrimsRefusesEmptyAndAllowsDuplicates) {
    open();
    store->add("   ", "x");
    store->add("x", "\n\t");
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(fs::exists(file));

    store->add("  lark scriber \n", " Larkscriber ");
    store->add("lark scriber", "Lark Scriber");
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[0].heard, "lark scriber");
    EXPECT_EQ(entries()[0].written, "Larkscriber");
    EXPECT_NE(entries()[0].id, entries()[1].id);
    EXPECT_EQ(notified, 2);

    // A copy, because open() destroys the store that holds the original.
    const auto saved = store->dictionary().get();
    open();
    EXPECT_EQ(store->dictionary().get(), saved);
}

TEST_F(DictionaryStoreTest, UpdateReplacesTheEntryAsGivenOrDoesNothing) {
    open();
    store->add("colour", "color");
    store->add("grey", "gray");
    auto edited = entries()[1];
    edited.written = "";
    const auto before = slurp(file);

    auto stranger = edited;
    stranger.id = kId;
    store->update(stranger);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(slurp(file), before);

    edited.heard = " grey ";
    store->update(edited);
    EXPECT_EQ(notified, 3);
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[1], edited);  // untrimmed, empty kept
    // The edited entry now has an empty written side, so apply() skips it and only "colour" is
    // replaced.
    EXPECT_EQ(store->dictionary()->apply("grey colour"), "grey color");

    open();
    EXPECT_EQ(entries()[1], edited);
}

TEST_F(DictionaryStoreTest, RemoveAlwaysSavesAndNotifies) {
    open();
    // No entry has this id, yet unlike update() with an unknown id, remove() still writes the file
    // and notifies.
    store->remove(kId);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(slurp(file), R"({"entries":[]})");

    store->add("a", "b");
    store->add("c", "d");
    store->add("e", "f");
    const auto middle = entries()[1].id;
    store->remove(middle);
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[0].heard, "a");
    EXPECT_EQ(entries()[1].heard, "e");
    open();
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(DictionaryStoreTest, AssigningSavesAlwaysAndNotifiesOnlyAChange) {
    open();
    // The new value equals the empty one already held, so observers hear nothing although the file
    // is written.
    store->setDictionary({});
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(slurp(file), R"({"entries":[]})");

    store->setDictionary({{{kId, "a\"b", "ß"}}});
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(slurp(file),
              R"({"entries":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","heard":"a\"b","written":"ß"}]})");
}

TEST_F(DictionaryStoreTest, ReadsWhatItNeedsAndDropsOtherKeysAtTheNextSave) {
    // The id stands in lower case here and must parse to the same value as kId; the next save
    // writes it in upper case.
    put(file, R"({"version":2,"entries":[{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                  "heard":"a","written":"b","note":"x"}]})");
    open();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0], (CustomDictionary::Entry{kId, "a", "b"}));
    store->save();
    EXPECT_EQ(slurp(file),
              R"({"entries":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","heard":"a","written":"b"}]})");
    EXPECT_FALSE(fs::exists(file.string() + ".invalid"));
}
