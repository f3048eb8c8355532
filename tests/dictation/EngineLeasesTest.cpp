/*
 * Checks how holders of two loaded models, speech and polisher, decide together when a model may
 * be unloaded. A lease raises the holder count of the engines it covers, and a release lowers it
 * and may ask for an unload. While someone else still holds the engine, that request stays pending
 * until the last holder lets go. The tests read the counts and the pending flag from the leases,
 * and the real effect from the fakes' number of live models.
 */
#include "dictation/EngineLeases.hpp"

#include <gtest/gtest.h>

#include "platform/fake/FakeLanguageModelRuntime.hpp"
#include "platform/fake/FakeSpeechComponent.hpp"
#include "platform/fake/FakeTokenizer.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;

namespace {

struct Fixture {
    test::TempHome home;
    runtime::TestLoop loop;
    fake::FakeSpeechComponent component{loop};
    fake::FakeLanguageModelRuntime languageModels{loop};
    fake::FakeTokenizerLibrary tokenizers{loop};
    SpeechRouter speech{loop.pool(), component,
                        [this](const platform::DeviceRecommendation& r) {
                            return WhisperModelLocation{r.defaultVariant, home.root(), home.root()};
                        },
                        [this](std::span<const float>, int) { return home.root() / "a.wav"; }};
    QwenPolisher polisher{loop.pool(), languageModels, tokenizers, home.root() / "Qwen"};
    EngineLeases leases{speech, polisher};

    // Both models are loaded before a test starts, so finding one gone later means that something
    // unloaded it.
    Fixture() {
        loop.run(speech.whisper().pipeline());
        loop.run(polisher.loadedContainer());
    }
    bool speechLoaded() const { return component.livePipelines > 0; }
    bool polisherLoaded() const { return languageModels.liveContainers() > 0; }
};

}  // namespace

TEST(EngineLeases, AnUnloadWaitsForTheLastHolder) {
    Fixture e;
    auto a = e.leases.acquire(Engines::both());
    auto b = e.leases.acquire(Engines::speechOnly());
    EXPECT_EQ(e.leases.holders(Engine::speech), 2);

    // Speech drops from two holders to one, so its unload is only noted; the polisher drops from
    // one to zero and is unloaded at once.
    e.loop.run(e.leases.release(a, Engines::both()));
    EXPECT_TRUE(e.speechLoaded()) << "b still holds it";
    EXPECT_FALSE(e.polisherLoaded()) << "nobody else held the polisher";
    EXPECT_TRUE(e.leases.unloadPending(Engine::speech));

    // The last holder does the waiting unload even when it asks for none itself.
    e.loop.run(e.leases.release(b, Engines::speechOnly(), /*unload=*/false));
    EXPECT_FALSE(e.speechLoaded());
    EXPECT_FALSE(e.leases.unloadPending(Engine::speech));
    EXPECT_EQ(e.leases.holders(Engine::speech), 0);
}

TEST(EngineLeases, LettingGoWithoutAnUnloadKeepsTheModel) {
    Fixture e;
    auto lease = e.leases.acquire(Engines::polisherOnly());
    e.loop.run(e.leases.release(lease, Engines::polisherOnly(), /*unload=*/false));
    EXPECT_TRUE(e.polisherLoaded());
    // A lease that goes out of scope lets go the same way.
    { auto dropped = e.leases.acquire(Engines::both()); }
    EXPECT_EQ(e.leases.holders(Engine::speech), 0);
    EXPECT_TRUE(e.speechLoaded());
    // Releasing what a lease does not hold changes nothing.
    EngineLeases::Lease none;
    e.loop.run(e.leases.release(none, Engines::both()));
    EXPECT_TRUE(e.speechLoaded());
}

TEST(EngineLeases, UnloadWhenFreeAndStop) {
    Fixture e;
    auto holder = e.leases.acquire(Engines::speechOnly());
    // This asks for an unload without holding a lease: the free polisher goes immediately, while
    // speech waits for its holder.
    e.loop.run(e.leases.unloadWhenFree(Engines::both()));
    EXPECT_TRUE(e.speechLoaded());
    EXPECT_FALSE(e.polisherLoaded());
    EXPECT_TRUE(e.leases.unloadPending(Engine::speech));

    // The user's stop unloads under the holder and leaves nothing waiting.
    e.loop.run(e.leases.stop(Engines::both()));
    EXPECT_FALSE(e.speechLoaded());
    EXPECT_FALSE(e.leases.unloadPending(Engine::speech));
    EXPECT_TRUE(holder.holds(Engines::speechOnly()));

    // Loaded again by the holder, kept when it lets go without an unload.
    e.loop.run(e.speech.whisper().pipeline());
    // stop() has cleared the pending unload. Had it stayed, this last release would have carried
    // it out despite unload=false, as in the first test.
    e.loop.run(e.leases.release(holder, Engines::speechOnly(), /*unload=*/false));
    EXPECT_TRUE(e.speechLoaded());
}

TEST(EngineLeases, AMovedLeaseHoldsOnce) {
    Fixture e;
    auto a = e.leases.acquire(Engines::speechOnly());
    auto b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(e.leases.holders(Engine::speech), 1);
    // Speech is already held by this lease, so only the polisher's count goes up.
    e.leases.extend(b, Engines::both());
    EXPECT_EQ(e.leases.holders(Engine::speech), 1);
    EXPECT_EQ(e.leases.holders(Engine::polisher), 1);
    // The right side runs first, so the polisher briefly has two holders before the old lease
    // gives up its hold on both engines.
    b = e.leases.acquire(Engines::polisherOnly());  // the old hold goes
    EXPECT_EQ(e.leases.holders(Engine::speech), 0);
    EXPECT_EQ(e.leases.holders(Engine::polisher), 1);
}
