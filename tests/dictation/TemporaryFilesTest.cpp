/*
 * Checks where temporary recordings are kept, who may read them and when they vanish. The fixture
 * points the runtime directory at a scratch folder, so the functions under test build their
 * private folder there and the tests can look inside it. Further tests cover the fallback folder,
 * a link put in the folder's place, the exact bytes of a WAV file, and clean-up after a failed
 * write or when the owning object ends.
 */
#include "dictation/TemporaryFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "base/Uuid.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SoundFixtures.hpp"

using namespace lark;
namespace fs = std::filesystem;

namespace {

// Permission bits including set-id and sticky. lstat looks at a link itself and not at its target,
// and a path that cannot be examined gives 0, which matches none of the modes expected below.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Points XDG_RUNTIME_DIR at a scratch folder.
struct Temporary : ::testing::Test {
    // Declared before runtimeDir, whose initializer uses its path.
    lark::testing::ScratchFolder scratch;
    lark::testing::ScopedEnvironment runtimeDir{"XDG_RUNTIME_DIR", scratch.path().string()};
    std::vector<fs::path> filesIn(const fs::path& folder) const {
        std::vector<fs::path> files;
        // A folder that was not created counts as empty; iterating over it would throw.
        if (fs::exists(folder)) {
            for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
        }
        return files;
    }
};

// "larkscriber-" + an upper-case UUID + ".wav" or ".m4a"
bool isUUIDName(const std::string& name) {
    const std::string prefix = "larkscriber-";
    // 36 is the length of a UUID in text and 4 that of either extension. Checking the total first
    // keeps the substr calls below within range.
    if (name.size() != prefix.size() + 36 + 4 || !name.starts_with(prefix)) return false;
    const auto uuid = name.substr(prefix.size(), 36);
    const auto extension = name.substr(prefix.size() + 36);
    const auto parsed = Uuid::parse(uuid);
    // Parsing alone might accept other spellings, so the text is compared with the canonical form
    // as well.
    return parsed && parsed->text() == uuid && (extension == ".wav" || extension == ".m4a");
}

}  // namespace

TEST_F(Temporary, FilesLiveInAPrivateFolderUnderTheRuntimeDirectory) {
    const auto folder = privateTemporaryFolder();
    EXPECT_EQ(folder, scratch.path() / "larkscriber");
    EXPECT_EQ(modeOf(folder), 0700u);

    const auto wav = writeTemporaryWAV(std::vector<float>{0.5f}, 16000);
    const auto m4a = createTemporaryFile(".m4a");
    for (const auto& file : {wav, m4a}) {
        EXPECT_EQ(file.parent_path(), folder);
        EXPECT_TRUE(isUUIDName(file.filename().string())) << file;
        // Owner read and write only: the file holds recorded speech.
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    EXPECT_EQ(fs::file_size(m4a), 0u);
}

TEST_F(Temporary, WithoutARuntimeDirectoryAFolderOfItsOwnInTheTemporaryFolder) {
    // Hides the fixture's setting for this test; the guards are undone in reverse order, which
    // brings it back.
    lark::testing::ScopedEnvironment noRuntimeDir{"XDG_RUNTIME_DIR", std::nullopt};
    lark::testing::ScopedEnvironment tmp{"TMPDIR", scratch.path().string()};
    const auto folder = privateTemporaryFolder();
    EXPECT_EQ(folder.parent_path(), scratch.path());
    EXPECT_TRUE(folder.filename().string().starts_with("larkscriber-"));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(privateTemporaryFolder(), folder);  // the same for the whole process
}

// Whoever places the link would decide where recordings go. Both calls must refuse it, and the
// target must stay empty.
TEST_F(Temporary, ALinkInPlaceOfTheFolderIsRefused) {
    const auto elsewhere = scratch / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, scratch / "larkscriber");
    EXPECT_THROW(privateTemporaryFolder(), fs::filesystem_error);
    EXPECT_THROW(writeTemporaryWAV(std::vector<float>{1.0f}, 16000), fs::filesystem_error);
    EXPECT_TRUE(filesIn(elsewhere).empty());
}

TEST_F(Temporary, NamesNeverRepeat) {
    std::set<fs::path> names;
    for (int i = 0; i < 500; ++i) names.insert(createTemporaryFile(".wav"));
    EXPECT_EQ(names.size(), 500u);
}

TEST_F(Temporary, TheWavHeaderDescribesMonoFloatAtTheGivenRate) {
    const std::vector<float> samples{0.25f, -1.0f, 3.5f};
    const auto wav = writeTemporaryWAV(samples, 16000);
    std::ifstream in(wav, std::ios::binary);
    // The extra parentheses keep this a variable; without them the line would declare a function.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // The header is 12 bytes for RIFF, 26 for the format chunk, 12 for fact and 8 for the data
    // heading, together 58. Three floats add 12.
    ASSERT_EQ(bytes.size(), 58u + 12u);
    auto u32 = [&](std::size_t at) {
        // Assembled from single bytes because WAV numbers are little-endian, whatever the order of
        // the machine running the test.
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
               std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
    };
    auto u16 = [&](std::size_t at) { return unsigned(bytes[at]) | unsigned(bytes[at + 1]) << 8; };
    auto tag = [&](std::size_t at) { return std::string(bytes.begin() + long(at), bytes.begin() + long(at) + 4); };
    EXPECT_EQ(tag(0), "RIFF");
    // The RIFF size leaves out its own tag and size field: 70 - 8 = 62.
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(tag(8), "WAVE");
    EXPECT_EQ(tag(12), "fmt ");
    EXPECT_EQ(u16(20), 3u);  // IEEE float
    EXPECT_EQ(u16(22), 1u);  // mono
    EXPECT_EQ(u32(24), 16000u);
    // Bytes per second: 16000 frames of one 4-byte sample.
    EXPECT_EQ(u32(28), 64000u);
    EXPECT_EQ(u16(34), 32u);
    // Offset 38 means a format chunk with an 18-byte body, since the body starts at 20.
    EXPECT_EQ(tag(38), "fact");
    // The fact chunk counts frames, while the data size further down counts bytes.
    EXPECT_EQ(u32(46), 3u);
    EXPECT_EQ(tag(50), "data");
    EXPECT_EQ(u32(54), 12u);
    float back[3];
    std::memcpy(back, bytes.data() + 58, sizeof back);
    EXPECT_EQ(std::vector<float>(back, back + 3), samples);
}

TEST_F(Temporary, AFailedWriteLeavesNoFileBehind) {
    // Creates the folder while writing still works, so that the failure below strikes the file
    // itself.
    privateTemporaryFolder();
    {
        const lark::test::FailingWrites full;  // the disk is full, as it were
        // 256000 bytes, enough that the failure comes from writing samples and not just from a
        // small header.
        EXPECT_THROW(writeTemporaryWAV(std::vector<float>(64000, 0.1f), 16000), std::system_error);
    }
    EXPECT_TRUE(filesIn(privateTemporaryFolder()).empty());
}

TEST_F(Temporary, ATemporaryFileGoesWithItsOwner) {
    fs::path path;
    {
        // Deletion is tied to the object's lifetime, so leaving the block is all that removes the
        // file.
        const TemporaryFile file(createTemporaryFile(".m4a"));
        path = file.path();
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}
