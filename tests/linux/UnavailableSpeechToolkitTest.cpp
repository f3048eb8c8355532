/*
 * Checks what the model manager and the meeting diariser make of a speech toolkit that has no
 * models. The first test goes through the manager's load and installed check, the second through
 * the diariser's preparation and then its speaker assignment. Both work in a temporary home, so
 * the folders start out empty.
 */
#include <gtest/gtest.h>

#include "dictation/MeetingDiarizer.hpp"
#include "models/ModelDownloadManager.hpp"
#include "platform/fake/FakeHttpClient.hpp"
#include "platform/fake/FakeProcessLauncher.hpp"
#include "platform/linux/UnavailableSpeechToolkit.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/ModelFiles.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;

TEST(UnavailableSpeechToolkit, ParakeetIsNeverInstalledEvenWithFilesInItsFolder) {
    test::TempHome home;
    runtime::TestLoop loop;
    fake::FakeHttpClient http;
    fake::FakeProcessLauncher launcher;
    linux_::UnavailableSpeechToolkit toolkit;
    // A file in the folder must not be enough: the manager has to report the model as missing and
    // record no revision for it.
    test::placeFile(ModelDownloadManager::modelsDirectory() / "Parakeet" / "model.bin", 10);
    ModelDownloadManager manager(runtime::Runtime{loop, loop.pool(), loop}, "https://hub.test/",
                                 {http, launcher, toolkit}, {});
    manager.load();
    EXPECT_FALSE(manager.isInstalled(ModelID::parakeet));
    EXPECT_EQ(manager.installations->revision(ModelID::parakeet), std::nullopt);
    toolkit.setOffline(true);
    EXPECT_TRUE(toolkit.isOffline());
}

TEST(UnavailableSpeechToolkit, TheDiariserPreparesWithoutFilesAndFindsNoSpeakers) {
    test::TempHome home;
    runtime::TestLoop loop;
    linux_::UnavailableSpeechToolkit toolkit;
    const auto folder = ModelDownloadManager::modelsDirectory() / "Diarization";
    MeetingDiarizer diarizer(loop.pool(), toolkit, folder);

    loop.run(diarizer.prepare());
    const std::vector<TranscriptChunk> chunks{{Uuid::random(), 0, 8, "Hello.", "Before"},
                                              {Uuid::random(), 8, 16, "Bye.", std::nullopt}};
    // At 16000 samples a second this is 16 seconds of silence, just covering the two chunks from 0
    // to 8 and 8 to 16.
    const auto out = loop.run(diarizer.assignSpeakers(chunks, std::vector<float>(16 * 16000)));

    ASSERT_EQ(out.size(), 2u);
    // The label "Before" that went in with the first chunk is cleared, not kept, when no speaker
    // is found.
    EXPECT_EQ(out[0].speaker, std::nullopt);
    EXPECT_EQ(out[1].speaker, std::nullopt);
    EXPECT_EQ(out[0].text, "Hello.");
    EXPECT_FALSE(std::filesystem::exists(folder));  // nothing fetched, nothing written
    EXPECT_TRUE(toolkit.isOffline());               // offline again after the preparation
}
