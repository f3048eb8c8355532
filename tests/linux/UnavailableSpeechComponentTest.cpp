#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/AsyncDeadline.hpp"
#include "dictation/WhisperEngine.hpp"
#include "platform/linux/UnavailableSpeechComponent.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;
using namespace std::chrono_literals;

// Until a speech component runs here, every load fails with a clear error, and the engine reports
// it as a failed load (never a timeout, never a silent empty text).
TEST(UnavailableSpeechComponent, EveryLoadFailsAsAFailedLoad) {
    runtime::TestLoop loop;
    linux_::UnavailableSpeechComponent component;
    int wavsWritten = 0;
    SpeechRouter router(
        loop.pool(), component,
        [](const platform::DeviceRecommendation& r) {
            return WhisperModelLocation{r.defaultVariant, "/nonexistent/Whisper",
                                        "/nonexistent/Whisper/" + r.defaultVariant};
        },
        [&](std::span<const float>, int) -> std::filesystem::path {
            ++wavsWritten;
            return "/nonexistent/audio.wav";
        });

    const auto recommendation = component.recommendedModels();
    EXPECT_FALSE(recommendation.defaultVariant.empty());

    auto prepare = [&]() -> runtime::Task<> {
        co_await AsyncDeadline::withDeadline(loop, 120s, router.whisper().pipeline());
    };
    for (int attempt = 0; attempt < 2; ++attempt) {  // the next request tries again
        try {
            loop.run(prepare());
            ADD_FAILURE() << "the load succeeded";
        } catch (const platform::SpeechComponentError& e) {
            EXPECT_EQ(std::string(e.what()), "speech recognition is not available");
        }
    }
    EXPECT_THROW(loop.run(router.whisper().transcribe(std::vector<float>(16000, 0.1f),
                                                      std::nullopt, false, true)),
                 platform::SpeechComponentError);
    EXPECT_EQ(wavsWritten, 0);
    EXPECT_EQ(loop.elapsed(), 0s);
}
