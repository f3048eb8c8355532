// What the dictionary and the history store share: their file in the private application folder,
// nothing written until a change, an undecodable file kept aside, a failed write harmless.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/AppFolders.hpp"
#include "dictation/DictionaryStore.hpp"
#include "dictation/HistoryStore.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using test::put;
using test::slurp;
namespace fs = std::filesystem;

namespace {

// A valid id member shared by the samples below, so that each one is rejected for the fault it
// shows and not for its id.
const std::string kId = R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")";

// Adapter that gives the dictionary store the interface the typed tests use: open, change, size,
// observe, a file name and a list of bad contents.
struct Dictionary {
    static constexpr const char* fileName = "dictionary.json";
    // One fault per text: broken syntax, a wrong root type, entries of the wrong type or absent, a
    // missing member, a malformed id, a number for a string, and a stray element after a good
    // entry. The last one shows that a single bad element spoils the whole file.
    static std::vector<std::string> undecodable() {
        const auto entry = kId + R"(,"heard":"a","written":"b")";
        return {
            "{not json",
            "[]",
            R"({"entries":{}})",
            R"({"items":[]})",
            R"({"entries":[{)" + kId + R"(,"heard":"a"}]})",
            R"({"entries":[{"id":"not-a-uuid","heard":"a","written":"b"}]})",
            R"({"entries":[{)" + kId + R"(,"heard":1,"written":"b"}]})",
            R"({"entries":[{)" + entry + R"(},5]})",
        };
    }

    // Optional so that open can build the store again, which destroys the old one and reads the
    // file afresh.
    std::optional<DictionaryStore> store;
    void open(runtime::TestLoop&) { store.emplace(); }
    void change(const std::string& text) { store->add(text, text); }
    std::size_t size() const { return store->dictionary()->entries.size(); }
    runtime::Connection observe(std::function<void()> fn) const {
        return store->dictionary().observe([fn](const auto&) { fn(); });
    }
};

// The same adapter for the history, whose root is an array and whose store needs the loop.
struct History {
    static constexpr const char* fileName = "history.json";
    // The date must be a number, so a numeric string and true are both refused, and null does not
    // pass for a string.
    static std::vector<std::string> undecodable() {
        const auto entry = kId + R"(,"source":"s","raw":"r")";
        return {
            "[{",
            "{}",
            R"([{)" + entry + R"(,"date":1}])",  // no "polished"
            R"([{)" + entry + R"(,"date":"1","polished":"p"}])",
            R"([{)" + entry + R"(,"date":true,"polished":"p"}])",
            R"([{)" + entry + R"(,"date":1,"polished":null}])",
            R"([{"id":"E621E1F8","date":1,"source":"s","raw":"r","polished":"p"}])",
            R"([{)" + entry + R"(,"date":1,"polished":"p"},[]])",
        };
    }

    std::optional<HistoryStore> store;
    void open(runtime::TestLoop& loop) { store.emplace(loop); }
    void change(const std::string& text) { store->add("dictation", text, text); }
    std::size_t size() const { return store->entries()->size(); }
    runtime::Connection observe(std::function<void()> fn) const {
        return store->entries().observe([fn](const auto&) { fn(); });
    }
};

// Runs every test below once per adapter. Members are reached through this-> there because the
// base class depends on the template parameter.
template <class Kind>
struct StoreFilesTest : ::testing::Test {
    test::TempHome home;
    runtime::TestLoop loop;
    // Declared after home, so the folder is looked up once the temporary home is in place.
    fs::path file = folders::applicationSupport() / Kind::fileName;
    Kind kind;
    int notified = 0;
    // Declared last and therefore destroyed first, while the store it watches still exists.
    runtime::Connection observing;

    void open() {
        // The old connection belongs to the store that the next line destroys, so it is cut first.
        observing.disconnect();
        kind.open(loop);
        observing = kind.observe([this] { ++notified; });
    }
};

using Kinds = ::testing::Types<Dictionary, History>;
TYPED_TEST_SUITE(StoreFilesTest, Kinds);

}  // namespace

TYPED_TEST(StoreFilesTest, StartsEmptyInAPrivateFolderWithoutWriting) {
    this->open();
    EXPECT_EQ(this->kind.store->url(), this->file);
    EXPECT_EQ(this->kind.size(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(this->file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(this->file));
}

TYPED_TEST(StoreFilesTest, UndecodableFileIsKeptAsInvalidBeforeTheFirstSave) {
    const auto invalid = this->file.string() + ".invalid";
    for (const auto& bad : TypeParam::undecodable()) {
        // Clears the copy left by the previous text, so that the checks below can only be met by
        // the current one.
        fs::remove(invalid);
        put(this->file, bad);
        this->open();
        EXPECT_EQ(this->kind.size(), 0u) << bad;
        EXPECT_EQ(slurp(this->file), bad) << "nothing written at start";
        this->kind.change("x");
        EXPECT_EQ(slurp(invalid), bad);
        // By now the main file is a good one written by the first change; moving it aside again
        // would lose the user's damaged original.
        this->kind.change("y");
        EXPECT_EQ(slurp(invalid), bad) << "kept once, not replaced by a good file";
        this->open();
        // Two entries, x and y, prove that the saves replaced the bad file with one that can be
        // read back.
        EXPECT_EQ(this->kind.size(), 2u) << bad;
    }
}

TYPED_TEST(StoreFilesTest, FailedWriteLeavesTheOldFileAndKeepsTheChangeInMemory) {
    this->open();
    this->kind.change("a");
    const auto before = slurp(this->file);
    {
        // Writes fail until the end of this block, so the change to "b" reaches memory but not the
        // disk.
        test::FailingWrites failing;
        this->kind.change("b");
    }
    EXPECT_EQ(this->kind.size(), 2u);
    // One notification per change, including the one that could not be saved; opening and
    // observing add none.
    EXPECT_EQ(this->notified, 2);
    EXPECT_EQ(slurp(this->file), before);
    // The store's own file is the sole entry, so the failed save left no partial file beside it.
    EXPECT_EQ(test::countEntries(this->file.parent_path()), 1);
    this->kind.change("c");  // the next change writes everything
    this->open();
    // "b" is on disk too, although its own save failed, because the save for "c" wrote the full
    // list.
    EXPECT_EQ(this->kind.size(), 3u);
}
