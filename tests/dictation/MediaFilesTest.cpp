/*
 * Tests how media files are found and how their samples are read. audioFiles() gets real files,
 * folders and links in a scratch folder and must return the supported ones in the order given.
 * loadSamples() runs against a fake decoder that records its calls: a sound file is decoded
 * directly, while a video's track is first exported to a temporary file, which is decoded and then
 * removed. XDG_RUNTIME_DIR points at a scratch folder, so a track left behind would be noticed.
 */
#include "dictation/MediaFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/fake/FakeMediaDecoder.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SoundFixtures.hpp"

using namespace lark;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

struct Files : ::testing::Test {
    lark::testing::ScratchFolder root;
    // Writes one byte, which is no valid sound: the search goes by the extension and does not need
    // to decode anything.
    fs::path touch(const std::string& relative) {
        const auto p = root / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p;
    }
};

}  // namespace

TEST(SupportedMediaExtensions, AreTheSevenAudioAndThreeVideoKinds) {
    EXPECT_THAT(supportedMediaExtensions(),
                UnorderedElementsAre("mp3", "m4a", "wav", "aac", "caf", "flac", "aiff", "mp4",
                                     "mov", "m4v"));
    EXPECT_EQ(lowerCaseExtension("Talk.MP3"), "mp3");
    // The only dot belongs to the folder's name, so the file has no extension.
    EXPECT_EQ(lowerCaseExtension("/a.b/README"), "");
}

TEST_F(Files, KeepsTheOrderOfWhatWasGivenWithEachFolderInPlace) {
    const auto first = touch("Talk.MP3");
    const auto notes = touch("notes.txt");
    const auto nested = touch("folder/a/b.wav");
    const auto hidden = touch("folder/.hidden.m4a");
    touch("folder/readme.md");
    const auto last = touch("clip.mov");

    // The text file and the missing path are passed over without an error, although the latter has
    // a supported extension.
    const auto found = audioFiles({first, notes, root / "missing.wav", root / "folder", last});
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found.front(), first);
    // The folder's files take its place in the list, but directory iteration has no specified
    // order, so they are compared as a set. Hidden files count too.
    EXPECT_THAT(std::vector<fs::path>(found.begin() + 1, found.end() - 1),
                UnorderedElementsAre(nested, hidden));
    EXPECT_EQ(found.back(), last);
}

TEST_F(Files, DoesNotFollowLinksToFoldersAndPassesOverBrokenEntries) {
    const auto inside = touch("folder/song.flac");
    touch("outside/far.wav");
    fs::create_directory_symlink(root / "outside", root / "folder/link");
    fs::create_directory_symlink(root / "folder", root / "folder/loop");  // a cycle
    // The name has a supported extension but the link leads to a folder, so it is neither listed
    // nor entered.
    fs::create_directory_symlink(root / "outside", root / "folder/looks.mp3");
    fs::create_symlink(root / "nowhere.mp3", root / "folder/broken.mp3");
    // A link to a file is accepted and listed under its own path, not its target's.
    fs::create_symlink(root / "outside/far.wav", root / "folder/alias.wav");

    EXPECT_THAT(audioFiles({root / "folder"}),
                UnorderedElementsAre(inside, root / "folder/alias.wav"));
}

TEST_F(Files, NothingIsSortedOrMerged) {
    const auto a = touch("a.wav");
    EXPECT_THAT(audioFiles({a, a}), ElementsAre(a, a));
}

// --- loading ------------------------------------------------------------------------------------------

namespace {

struct Loading : ::testing::Test {
    lark::testing::ScratchFolder runtimeDir;
    // Uses the path of runtimeDir, which must therefore be declared first.
    lark::testing::ScopedEnvironment runtimeDirEnv{"XDG_RUNTIME_DIR", runtimeDir.path().string()};
    runtime::TestLoop loop;
    fake::FakeMediaDecoder decoder;

    std::vector<float> load(const fs::path& file) {
        // Drives the task to its end on the test loop. An error inside it is thrown here, which
        // the failing video below relies on.
        return loop.run(loadSamples(file, decoder, loop.pool()));
    }
    bool trackFolderEmpty() const {
        // A folder that was never created counts as empty.
        const auto folder = runtimeDir.path() / "larkscriber";
        return !fs::exists(folder) || fs::is_empty(folder);
    }
};

}  // namespace

TEST_F(Loading, ReadsAudioFilesInPlace) {
    // The upper-case extension must be recognised as sound, or an export would appear among the
    // calls.
    decoder.files["/music/Talk.WAV"] = {{0.1f, 0.2f}, {}};
    EXPECT_THAT(load("/music/Talk.WAV"), ElementsAre(0.1f, 0.2f));
    EXPECT_THAT(decoder.calls, ElementsAre("decode /music/Talk.WAV"));
}

TEST_F(Loading, DecodesAVideosTrackFromAPrivateFileThatIsThenRemoved) {
    decoder.files["/films/Talk.mov"] = {{0.5f, 0.25f, 0.125f}, {}};
    EXPECT_THAT(load("/films/Talk.mov"), ElementsAre(0.5f, 0.25f, 0.125f));

    ASSERT_EQ(decoder.calls.size(), 2u);
    // The track's name is not known beforehand, so it is cut out of the decode call and then
    // matched with the target of the export.
    const auto track = fs::path(decoder.calls[1].substr(std::string("decode ").size()));
    EXPECT_EQ(decoder.calls[0], "export /films/Talk.mov -> " + track.string());
    EXPECT_EQ(track.parent_path(), runtimeDir.path() / "larkscriber");
    EXPECT_TRUE(track.filename().string().starts_with("larkscriber-"));
    EXPECT_EQ(track.extension(), ".m4a");
    EXPECT_THAT(decoder.exported, ElementsAre(track));  // it existed while it was read
    EXPECT_TRUE(trackFolderEmpty());
}

TEST_F(Loading, AFailingVideoLeavesNoTrackBehind) {
    // The error takes the place of samples. It must reach the caller with its kind intact, and the
    // track folder must still end up empty.
    decoder.files["/films/mute.mp4"] = {{}, platform::MediaError::Kind::noAudioTrack};
    try {
        load("/films/mute.mp4");
        ADD_FAILURE() << "no error";
    } catch (const platform::MediaError& e) {
        EXPECT_EQ(e.kind(), platform::MediaError::Kind::noAudioTrack);
    }
    EXPECT_TRUE(trackFolderEmpty());
}
