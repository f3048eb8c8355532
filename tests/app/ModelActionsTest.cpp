/*
 * Checks that downloading or updating models first unloads the engines, and that a refused action
 * leaves them loaded. The fixture installs the required models and loads both engines, so each
 * test starts with one live speech pipeline and one live language model container. The tests then
 * run an action of the app to its end on the loop and look at those two counts, and at the started
 * processes and HTTP requests where a fetch would show.
 */
#include <gtest/gtest.h>

#include "tests/support/AppHarness.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::Task;

namespace {

// Loads both engines, as a dictation with polishing would leave them.
Task<> loadEngines(AppModel& app) {
    co_await app.speech.whisper().pipeline();
    co_await app.qwen.loadedContainer();
}

struct ModelActions : ::testing::Test {
    AppHarness h{[](AppHarness&) { AppHarness::installRequiredModels(); }};
    void SetUp() override {
        h.app().downloads.load();
        h.loop.run(loadEngines(h.app()));
        ASSERT_EQ(h.speechComponent.livePipelines, 1);
        ASSERT_EQ(h.languageModels.liveContainers(), 1u);
    }
    // True while either engine is loaded, so a test that expects false demands that both are gone.
    bool enginesLoaded() { return h.speechComponent.livePipelines > 0 || h.languageModels.liveContainers() > 0; }
};

}  // namespace

TEST_F(ModelActions, RefusedWhileNotIdleOrInAMeetingWithoutTouchingTheEngines) {
    h.app().phase = CapturePhase::recording();
    h.loop.run(h.app().downloadMissingModels());
    EXPECT_EQ(h.speechComponent.livePipelines, 1);
    h.app().phase = CapturePhase::idle();
    // The phase is back to idle here, so the meeting alone has to cause the second refusal.
    h.app().meetingActive = true;
    h.loop.run(h.app().updateAllModels());
    EXPECT_EQ(h.speechComponent.livePipelines, 1);
    EXPECT_EQ(h.languageModels.liveContainers(), 1u);
    EXPECT_TRUE(h.processes.children.empty());
}

TEST_F(ModelActions, AnInstalledModelIsNotFetchedButTheEnginesAreUnloaded) {
    h.loop.run(h.app().downloadModel(ModelID::whisper));  // already installed: no run
    EXPECT_FALSE(enginesLoaded());
    EXPECT_TRUE(h.processes.children.empty());
    EXPECT_TRUE(h.http.requested.empty());
}

TEST_F(ModelActions, UpdateOfACurrentModelRunsNothing) {
    h.loop.run(h.app().updateModel(ModelID::qwen));
    EXPECT_FALSE(enginesLoaded());
    EXPECT_TRUE(h.processes.children.empty());
}

TEST_F(ModelActions, StopEnginesCancelsThePrewarm) {
    // Sleeps for an hour of virtual time, so it cannot finish by itself during the test and has to
    // be cancelled.
    auto never = [](AppHarness& harness) -> Task<> { co_await harness.loop.sleep(std::chrono::hours(1)); };
    h.app().prewarmTask = runtime::spawn(h.loop, never(h));
    // A handle taken beforehand, because stopEngines empties the app's own field and the
    // cancellation could not be read from there.
    const auto prewarm = h.app().prewarmTask.get();
    h.loop.run(h.app().stopEngines());
    EXPECT_TRUE(prewarm.isCancelled());
    EXPECT_FALSE(h.app().prewarmTask.get());
    EXPECT_FALSE(enginesLoaded());
}
