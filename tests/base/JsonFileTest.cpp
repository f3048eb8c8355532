/*
 * Exercises the app's folders, JsonFile and writeFileAtomically on a real file system under a
 * temporary home. JsonFile remembers whether what it found could be used: a failed read(), or
 * markInvalid() from the caller, makes the next write set the old entry aside under an .invalid
 * name before the new content takes over. Entries in the folder are counted to show that neither
 * successful nor failed writes leave temporary files behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/AppFolders.hpp"
#include "base/JsonFile.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using test::countEntries;
using test::put;
using test::slurp;
namespace fs = std::filesystem;

TEST(AppFolders, FollowXdgVariablesAndAreCreatedPrivate) {
    test::TempHome home;
    EXPECT_EQ(folders::applicationSupport(), home.data() / "Larkscriber");
    EXPECT_EQ(folders::models(), home.data() / "Larkscriber" / "Models");
    EXPECT_EQ(folders::userDefaults(), home.config() / "Larkscriber");
    // Only the inner folder is asked for. The mode is then checked on its parent, so folders
    // created on the way must be private too.
    ASSERT_TRUE(folders::createPrivateFolder(folders::models()));
    struct stat st {};
    ASSERT_EQ(::stat(folders::applicationSupport().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(JsonFile, MissingFileReadsAsNothingAndWriteCreatesFolderAndFile) {
    test::TempHome home;
    JsonFile file(folders::applicationSupport() / "settings.json");
    // A missing file reads as nothing, just like a broken one, but there is no content to keep, so
    // the write below makes no .invalid copy.
    EXPECT_FALSE(file.read());
    ASSERT_TRUE(file.write(nlohmann::json{{"a", 1}}));
    EXPECT_EQ(slurp(file.path()), R"({"a":1})");
    EXPECT_FALSE(fs::exists(file.path().string() + ".invalid"));
    EXPECT_EQ(countEntries(file.path().parent_path()), 1);  // no temporary files left beside it
}

TEST(JsonFile, UndecodableFileIsKeptAsInvalidAtTheFirstWriteOnly) {
    test::TempHome home;
    const auto path = folders::applicationSupport() / "history.json";
    put(path, "{not json");
    JsonFile file(path);
    EXPECT_FALSE(file.read());
    ASSERT_TRUE(file.write(std::string("[]")));
    EXPECT_EQ(slurp(path.string() + ".invalid"), "{not json");
    EXPECT_EQ(slurp(path), "[]");
    // The file now holds good content written by this object, so a second write must replace it
    // without touching the copy.
    ASSERT_TRUE(file.write(std::string("[1]")));
    EXPECT_EQ(slurp(path.string() + ".invalid"), "{not json");  // not replaced by a good file
}

TEST(JsonFile, EveryUnreadableFileIsKeptUnderANameOfItsOwn) {
    test::TempHome home;
    const auto path = folders::applicationSupport() / "settings.json";
    const std::string versions[] = {"{first", "{second", "{third"};
    for (const auto& bad : versions) {
        put(path, bad);
        // A new object each round, so that each bad text meets a first write of its own. put()
        // overwrites the "{}" left by the round before.
        JsonFile file(path);
        EXPECT_FALSE(file.read());
        ASSERT_TRUE(file.write(std::string("{}")));
    }
    EXPECT_EQ(slurp(path.string() + ".invalid"), "{first");
    // The plain name was taken in round one, so a number goes in before the suffix: 2 for the
    // second bad file, 3 for the third.
    EXPECT_EQ(slurp(path.parent_path() / "settings.json.2.invalid"), "{second");
    EXPECT_EQ(slurp(path.parent_path() / "settings.json.3.invalid"), "{third");
    EXPECT_EQ(slurp(path), "{}");
}

TEST(JsonFile, AFolderAtThePathReadsAsNothingAndIsKeptAsInvalid) {
    test::TempHome home;
    const auto path = folders::applicationSupport() / "history.json";
    fs::create_directories(path);
    JsonFile file(path);
    EXPECT_FALSE(file.read());
    // A folder cannot be overwritten by a file, so it has to be moved out of the way before the
    // new content can take the path.
    ASSERT_TRUE(file.write(std::string("[]")));
    EXPECT_TRUE(fs::is_directory(path.string() + ".invalid"));
    EXPECT_EQ(slurp(path), "[]");
}

TEST(JsonFile, ContentRejectedByTheCallerIsKeptToo) {
    test::TempHome home;
    const auto path = folders::applicationSupport() / "dictionary.json";
    put(path, R"({"entries": 5})");
    JsonFile file(path);
    ASSERT_TRUE(file.read());
    // The text is valid JSON, so read() succeeds and only the caller can tell that the content is
    // of no use. This call gives it the same treatment as a file that could not be parsed.
    file.markInvalid();
    ASSERT_TRUE(file.write(std::string(R"({"entries":[]})")));
    EXPECT_EQ(slurp(path.string() + ".invalid"), R"({"entries": 5})");
}

TEST(JsonFile, FailedWriteLeavesTheOldFileIntactAndNoTemporaryFile) {
    test::TempHome home;
    const auto folder = folders::applicationSupport();
    const auto path = folder / "history.json";
    put(path, "[\"old\"]");
    JsonFile file(path);
    // Starts as true, so the check below passes only if write() really returned false.
    bool wrote = true;
    {
        // The inner scope limits the failure to this one write; the checks after it use the file
        // system as usual.
        test::FailingWrites failing;
        wrote = file.write(std::string(100, 'x'));
    }
    EXPECT_FALSE(wrote);
    EXPECT_EQ(slurp(path), "[\"old\"]");
    EXPECT_EQ(countEntries(folder), 1);
}

TEST(WriteFileAtomically, KeepingAnExistingFileRefusesEveryKindOfEntryAtTheName) {
    test::TempHome home;
    const auto folder = home.root() / "files";
    put(folder / "file.txt", "mine");
    fs::create_directories(folder / "folder.txt");
    // The link's target does not exist. A test that follows links would report the name as free,
    // so the entry itself has to be noticed.
    fs::create_symlink(folder / "nowhere", folder / "link.txt");
    for (const char* name : {"file.txt", "folder.txt", "link.txt"}) {
        EXPECT_EQ(writeFileAtomically(folder / name, "new", ExistingFile::keep),
                  std::errc::file_exists)
            << name;
    }
    EXPECT_EQ(slurp(folder / "file.txt"), "mine");
    EXPECT_FALSE(fs::exists(folder / "nowhere"));  // the link was not followed either
    EXPECT_EQ(countEntries(folder), 3);            // and no temporary file was left

    // A false result is an empty error code, meaning success. Empty content still creates the
    // file.
    EXPECT_FALSE(writeFileAtomically(folder / "new.txt", "", ExistingFile::keep));
    EXPECT_TRUE(fs::exists(folder / "new.txt"));
    EXPECT_FALSE(writeFileAtomically(folder / "file.txt", "new", ExistingFile::replace));
    EXPECT_EQ(slurp(folder / "file.txt"), "new");
}

TEST(WriteFileAtomically, TellsWhyItFailed) {
    test::TempHome home;
    const auto folder = home.root() / "files";
    // The folder has not been made yet. Unlike JsonFile::write, this function does not create it
    // and reports the error instead.
    EXPECT_EQ(writeFileAtomically(folder / "a.txt", "x", ExistingFile::keep),
              std::errc::no_such_file_or_directory);
    fs::create_directories(folder);
    std::error_code error;
    {
        test::FailingWrites failing;
        error = writeFileAtomically(folder / "a.txt", std::string(100, 'x'), ExistingFile::keep);
    }
    EXPECT_EQ(error, std::errc::file_too_large);
    // The failed write leaves neither a partial a.txt nor a temporary file.
    EXPECT_EQ(countEntries(folder), 0);
}
