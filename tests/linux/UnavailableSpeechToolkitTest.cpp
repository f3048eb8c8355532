#include <gtest/gtest.h>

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
    test::placeFile(ModelDownloadManager::modelsDirectory() / "Parakeet" / "model.bin", 10);
    ModelDownloadManager manager(runtime::Runtime{loop, loop.pool(), loop}, "https://hub.test/",
                                 {http, launcher, toolkit}, {});
    manager.load();
    EXPECT_FALSE(manager.isInstalled(ModelID::parakeet));
    EXPECT_EQ(manager.installations->revision(ModelID::parakeet), std::nullopt);
    toolkit.setOffline(true);
    EXPECT_TRUE(toolkit.isOffline());
}
