/*
 * Checks how the record of installed model revisions is written to JSON and read back, with the
 * default location redirected into a temporary home. Tests either save a store and compare the raw
 * text, or put text in place and compare the store that is read from it. Reading turns unusable
 * content into empty records, while saving reports its failures by throwing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "models/ModelInstallationStore.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
namespace fs = std::filesystem;

namespace {

class ModelInstallationStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return ModelInstallationStore::defaultLocation(); }
    // Gives the raw bytes, so layout and key order are compared too; a missing file gives an empty
    // string.
    std::string text() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void put(const std::string& content) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << content;
    }

    // Must exist before file() is called, since the default location lies under its data folder.
    test::TempHome home;
};

}  // namespace

TEST_F(ModelInstallationStoreTest, WritesCompactRecordsAndReadsThemBack) {
    EXPECT_EQ(file(), home.data() / "Larkscriber" / "Models" / "installations.json");
    ModelInstallationStore store;
    store.record(ModelID::whisper, "large-v3-v20240930_turbo");
    store.record(ModelID::qwen, "Qwen3-4B-Instruct-2507-4bit-1");
    fs::remove_all(file().parent_path());  // save makes the folder
    store.save(file());
    // Whisper was recorded first but qwen is written first: keys come out in sorted order, with no
    // spaces.
    EXPECT_EQ(text(), R"({"revisions":{"qwen":"Qwen3-4B-Instruct-2507-4bit-1",)"
                      R"("whisper":"large-v3-v20240930_turbo"}})");
    const auto again = ModelInstallationStore::read(file());
    EXPECT_EQ(again, store);
    EXPECT_EQ(again.revision(ModelID::whisper), "large-v3-v20240930_turbo");
    EXPECT_EQ(again.revision(ModelID::parakeet), std::nullopt);
}

TEST_F(ModelInstallationStoreTest, EntriesOfUnknownModelsAreCarriedThroughASave) {
    // The unknown model's revision survives the save, but the top-level "other" is dropped.
    put(R"({"revisions": {"whisper": "old", "parakeet-v2": "7"}, "other": 1})");
    auto store = ModelInstallationStore::read(file());
    store.record(ModelID::whisper, "new");
    // There is no qwen entry, so forgetting it changes nothing.
    store.forget(ModelID::qwen);
    store.save(file());
    EXPECT_EQ(text(), R"({"revisions":{"parakeet-v2":"7","whisper":"new"}})");
}

TEST_F(ModelInstallationStoreTest, AnythingButTheFormReadsAsEmptyRecords) {
    EXPECT_EQ(ModelInstallationStore::read(file()), ModelInstallationStore{});  // missing
    // The last text has a usable whisper entry, but the number for qwen spoils the whole: nothing
    // is kept in part.
    for (const char* content : {"{}", "not json", "", "[]", R"({"revisions": null})",
                                R"({"revisions": ["whisper"]})",
                                R"({"revisions": {"whisper": "a", "qwen": 2}})"}) {
        put(content);
        EXPECT_EQ(ModelInstallationStore::read(file()), ModelInstallationStore{}) << content;
    }
    put(R"({"revisions": {}})");
    EXPECT_EQ(ModelInstallationStore::read(file()), ModelInstallationStore{});
}

TEST_F(ModelInstallationStoreTest, SaveFailuresReachTheCaller) {
    put("{}");
    // a file where the folder should be: neither the folder nor the records can be written
    EXPECT_THROW(ModelInstallationStore{}.save(file() / "installations.json"), std::system_error);
    // The regular file has to go first, or no folder could be made under its path.
    fs::remove(file());
    fs::create_directories(file() / "inside");  // a folder in place of the file
    EXPECT_THROW(ModelInstallationStore{}.save(file()), std::system_error);
    // The failed save must leave the folder and what is in it alone.
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}
