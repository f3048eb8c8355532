#include <gtest/gtest.h>

#include <vector>

#include "dictation/MeetingDiarizer.hpp"
#include "platform/linux/UnavailableSpeechToolkit.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using namespace lark::runtime;

TEST(UnavailableSpeechToolkit, PreparesWithoutFilesAndFindsNoSpeakers) {
    test::TempHome home;
    TestLoop loop;
    linux_::UnavailableSpeechToolkit toolkit;
    const auto folder = home.data() / "Larkscriber" / "Models" / "Diarization";
    MeetingDiarizer diarizer(loop.pool(), toolkit, folder);

    loop.run(diarizer.prepare());
    const std::vector<TranscriptChunk> chunks{{Uuid::random(), 0, 8, "Hello.", "Before"},
                                              {Uuid::random(), 8, 16, "Bye.", std::nullopt}};
    const auto out = loop.run(diarizer.assignSpeakers(chunks, std::vector<float>(16 * 16000)));

    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].speaker, std::nullopt);
    EXPECT_EQ(out[1].speaker, std::nullopt);
    EXPECT_EQ(out[0].text, "Hello.");
    EXPECT_FALSE(std::filesystem::exists(folder));  // nothing fetched, nothing written
    EXPECT_FALSE(toolkit.parakeetModelExists(home.root()));
}
