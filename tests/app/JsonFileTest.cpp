/*
 * Exercises the folder helpers and JsonFile on real files under a temporary home. A file that
 * read() cannot decode, or that the caller rejects with markInvalid(), is kept beside the original
 * with ".invalid" added at the next write. The tests therefore read first, write second and then
 * inspect both paths. A failed write must leave the old content and no stray files.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/AppFolders.hpp"
#include "app/JsonFile.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
namespace fs = std::filesystem;

namespace {
// Reads the raw bytes. A file that cannot be opened gives an empty string, so a missing file shows
// up as a failed comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void put(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}
}  // namespace

TEST(AppFolders, FollowXdgVariablesAndAreCreatedPrivate) {
    test::TempHome home;
    EXPECT_EQ(folders::applicationSupport(), home.data() / "Larkscriber");
    EXPECT_EQ(folders::models(), home.data() / "Larkscriber" / "Models");
    EXPECT_EQ(folders::userDefaults(), home.config() / "Larkscriber");
    // Creates the nested Models folder but then inspects its parent, so the 0700 mode must also
    // hold for folders created on the way.
    ASSERT_TRUE(folders::createPrivateFolder(folders::models()));
    struct stat st {};
    ASSERT_EQ(::stat(folders::applicationSupport().c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(JsonFile, MissingFileReadsAsNothingAndWriteCreatesFolderAndFile) {
    test::TempHome home;
    JsonFile file(folders::applicationSupport() / "settings.json");
    EXPECT_FALSE(file.read());
    ASSERT_TRUE(file.write(nlohmann::json{{"a", 1}}));
    EXPECT_EQ(slurp(file.path()), R"({"a":1})");
    EXPECT_FALSE(fs::exists(file.path().string() + ".invalid"));
    // no temporary files left beside it
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(file.path().parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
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
    // The first write has used up the invalid mark. If it were still set, this write would put the
    // good "[]" in place of the kept "{not json".
    ASSERT_TRUE(file.write(std::string("[1]")));
    EXPECT_EQ(slurp(path.string() + ".invalid"), "{not json");  // not replaced by a good file
}

TEST(JsonFile, AFolderAtThePathReadsAsNothingAndIsKeptAsInvalid) {
    test::TempHome home;
    const auto path = folders::applicationSupport() / "history.json";
    fs::create_directories(path);
    JsonFile file(path);
    EXPECT_FALSE(file.read());
    ASSERT_TRUE(file.write(std::string("[]")));
    EXPECT_TRUE(fs::is_directory(path.string() + ".invalid"));
    EXPECT_EQ(slurp(path), "[]");
}

TEST(JsonFile, ContentRejectedByTheCallerIsKeptToo) {
    test::TempHome home;
    const auto path = folders::applicationSupport() / "dictionary.json";
    put(path, R"({"entries": 5})");
    JsonFile file(path);
    // The text is valid JSON, so read() succeeds. Only the caller knows that "entries" has the
    // wrong shape, and it must say so before the write replaces the file.
    ASSERT_TRUE(file.read());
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
    // A file-size limit makes the write of the temporary file fail, whoever runs the test.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write reports an error instead, so this must come before the limit is lowered.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // Only the soft limit drops, so the old value can be restored without privileges. Four bytes
    // are far fewer than the 100 written below.
    tiny.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // The result is stored and checked after the limit is restored, because the limit covers the
    // whole process, including a test report written to a file.
    const bool wrote = file.write(std::string(100, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(slurp(path), "[\"old\"]");
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
}
