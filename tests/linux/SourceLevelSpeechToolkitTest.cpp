#include <gtest/gtest.h>

#include "dictation/MeetingDiarizer.hpp"
#include "models/ModelDownloadManager.hpp"
#include "platform/fake/FakeHttpClient.hpp"
#include "platform/fake/FakeProcessLauncher.hpp"
#include "platform/linux/SourceLevelSpeechToolkit.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/ModelFiles.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;

TEST(SourceLevelSpeechToolkit, ParakeetIsNeverInstalledEvenWithFilesInItsFolder) {
    test::TempHome home;
    runtime::TestLoop loop;
    fake::FakeHttpClient http;
    fake::FakeProcessLauncher launcher;
    linux_::SourceLevelSpeechToolkit toolkit;
    test::placeFile(ModelDownloadManager::modelsDirectory() / "Parakeet" / "model.bin", 10);
    ModelDownloadManager manager(runtime::Runtime{loop, loop.pool(), loop}, "https://hub.test/",
                                 {http, launcher, toolkit}, {});
    manager.load();
    EXPECT_FALSE(manager.isInstalled(ModelID::parakeet));
    EXPECT_EQ(manager.installations->revision(ModelID::parakeet), std::nullopt);
    toolkit.setOffline(true);
    EXPECT_TRUE(toolkit.isOffline());
}

// The diariser tells the user from the call by the sources' levels: prepared without files or
// network, it labels a meeting with both sources, and nobody in one of the microphone alone.
TEST(SourceLevelSpeechToolkit, TheDiariserPreparesWithoutFilesAndTellsTheSourcesApart) {
    test::TempHome home;
    test::ScopedLocale english("en_US.UTF-8");
    runtime::TestLoop loop;
    linux_::SourceLevelSpeechToolkit toolkit;
    const auto folder = ModelDownloadManager::modelsDirectory() / "Diarization";
    MeetingDiarizer diarizer(loop.pool(), toolkit, folder);
    loop.run(diarizer.prepare());
    EXPECT_FALSE(std::filesystem::exists(folder));  // nothing fetched, nothing written
    EXPECT_TRUE(toolkit.isOffline());               // offline again after the preparation

    // the user speaks for the first 8 s, the call for the next 8
    platform::SourceLevels levels;
    for (int frame = 0; frame < 320; ++frame) {
        levels.microphone.push_back(frame < 160 ? 0.1f : 0.001f);
        levels.systemAudio.push_back(frame < 160 ? 0.0f : 0.1f);
    }
    const std::vector<TranscriptChunk> chunks{{Uuid::random(), 0, 8, "Hello.", std::nullopt},
                                              {Uuid::random(), 8, 16, "Bye.", "Before"}};
    const std::vector<float> samples(16 * 16000);

    auto out = loop.run(diarizer.assignSpeakers(chunks, samples, levels));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].speaker, "Me");
    EXPECT_EQ(out[1].speaker, "Others");
    EXPECT_EQ(out[0].text, "Hello.");

    levels.systemAudio.clear();  // the meeting recorded the microphone only
    out = loop.run(diarizer.assignSpeakers(chunks, samples, levels));
    EXPECT_EQ(out[0].speaker, std::nullopt);
    EXPECT_EQ(out[1].speaker, std::nullopt);
}
