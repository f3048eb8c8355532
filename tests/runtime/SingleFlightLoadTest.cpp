/*
 * Checks a value that is loaded on demand and shared: callers who ask during a load wait for that
 * same load, later callers get the kept result, and an unload cuts a running load or drops the
 * kept value. Most tests drive a fake source on the virtual clock, where a load takes 5s, so the
 * tests can place a cancel or an unload at an exact moment of it. Calls enter the home worker
 * before they touch the shared value and record how they ended in a Call. The last test repeats
 * the mix on real threads and checks the totals instead of the order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Runtime.hpp"
#include "runtime/SingleFlightLoad.hpp"
#include "runtime/TestLoop.hpp"
#include "runtime/ThreadPool.hpp"

using namespace lark::runtime;
using namespace std::chrono_literals;

namespace {

// What a load produces; counts how many are alive, so that a dropped one shows.
struct Model {
    Model(int number, std::atomic<int>& live) : number(number), live(live) { ++live; }
    ~Model() { --live; }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    const int number;
    std::atomic<int>& live;
};
using ModelPtr = std::shared_ptr<const Model>;

// A model source on the virtual clock: each load takes `latency`, fails while failures are queued,
// and either stops at a cancellation or carries on regardless.
class Source {
public:
    explicit Source(Clock& clock) : clock_(clock) {}

    Task<ModelPtr> load() {
        // The number is taken at the start, so a load that is cut or fails uses one up: the load
        // after it yields model 2.
        const int number = ++loads;
        mostRunning = std::max(mostRunning, ++running);
        // The exception is kept and rethrown later so that `running` is lowered on both ways out.
        // A cancelled load also leaves the failure queue untouched.
        std::exception_ptr stopped;
        try {
            if (ignoresCancellation) {
                // Shielding keeps the caller's cancellation from the sleep, so the load runs its
                // full latency and still produces a model or a queued failure.
                co_await shielded(pause());
            } else {
                co_await clock_.sleep(latency);
            }
        } catch (...) {
            stopped = std::current_exception();
        }
        --running;
        if (stopped) std::rethrow_exception(stopped);
        if (!failures.empty()) {
            const auto failure = failures.front();
            failures.pop_front();
            throw std::runtime_error(failure);
        }
        co_return std::make_shared<const Model>(number, live);
    }

    Duration latency = 5s;
    bool ignoresCancellation = false;
    std::deque<std::string> failures;
    int loads = 0;
    int running = 0;
    int mostRunning = 0;
    std::atomic<int> live{0};

private:
    Task<> pause() { co_await clock_.sleep(latency); }
    Clock& clock_;
};

// How a call of get() ended.
struct Call {
    bool done = false;
    bool cancelled = false;
    std::string error;
    int model = 0;  // the number of the load it got
};

// A value loaded from the source, its state on a serial worker of the loop.
struct Rig {
    // The order of the members matters: the source and the worker are built on the loop, and the
    // load on the worker, so destruction runs the other way and the loop goes last. The load's
    // lambda captures `this`, so a Rig must stay where it was made.
    TestLoop loop;
    Source source{loop};
    SerialWorker home{loop.pool()};
    SingleFlightLoad<ModelPtr> model{home, [this] { return source.load(); }};

    Task<> call(Call& out) {
        co_await home.enter();
        try {
            // Just the number is copied out and the pointer is dropped at once, so a finished call
            // keeps no model alive and `live` shows what the loader itself holds.
            out.model = (co_await model.get())->number;
        } catch (const Cancelled&) {
            out.cancelled = true;
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        out.done = true;
    }
    TaskHandle start(Call& out) {
        auto handle = spawn(loop, call(out));
        // Running until idle means that the call has either ended or is waiting in get() when this
        // returns, so a later cancel or unload meets a load already begun.
        loop.runUntilIdle();
        return handle;
    }
    Task<> unloadOnHome() {
        co_await home.enter();
        model.unload();
    }
    void unload() { loop.run(unloadOnHome()); }
};

struct SingleFlight : ::testing::Test, Rig {};

}  // namespace

TEST_F(SingleFlight, ConcurrentCallersShareOneLoadAndLaterCallsGetItAtOnce) {
    Call a, b, c;
    start(a);
    loop.advance(2s);
    start(b);
    start(c);
    // The load began at 0s with the first call, so it ends at 2s + 3s = 5s for the two who joined
    // late as well.
    loop.advance(3s);
    ASSERT_TRUE(a.done && b.done && c.done);
    EXPECT_EQ(std::vector({a.model, b.model, c.model}), std::vector({1, 1, 1}));
    EXPECT_EQ(source.loads, 1);

    Call later;
    start(later);
    EXPECT_TRUE(later.done);
    EXPECT_EQ(later.model, 1);
    EXPECT_EQ(source.loads, 1);
    EXPECT_EQ(loop.elapsed(), 5s);
}

TEST_F(SingleFlight, AFailedLoadFailsEveryWaiterAndTheNextCallTriesAgain) {
    // One failure is queued, so load 1 fails both waiters and load 2 succeeds.
    source.failures = {"model files are damaged"};
    Call a, b;
    start(a);
    start(b);
    loop.advance(5s);
    EXPECT_EQ(a.error, "model files are damaged");
    EXPECT_EQ(b.error, "model files are damaged");
    EXPECT_FALSE(model.loaded());
    EXPECT_FALSE(model.isLoading());

    Call retry;
    start(retry);
    loop.advance(5s);
    EXPECT_EQ(retry.model, 2);
    EXPECT_EQ(source.loads, 2);
}

TEST_F(SingleFlight, CancellingOneWaiterEndsItAtOnceAndLeavesTheLoadToTheOthers) {
    Call impatient, patient;
    auto handle = start(impatient);
    start(patient);
    loop.advance(1s);
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(impatient.done && impatient.cancelled);
    EXPECT_FALSE(patient.done);
    // The remaining 4s complete the original 5s: the cancelled waiter neither stopped nor
    // restarted the load.
    loop.advance(4s);
    EXPECT_EQ(patient.model, 1);
    EXPECT_EQ(source.loads, 1);
}

TEST_F(SingleFlight, ALoadNobodyWaitsForAnyMoreIsStillKept) {
    Call prewarm;
    // start() has already let the load begin, so the cancel hits the waiter and not a call that
    // has yet to run.
    start(prewarm).cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(prewarm.cancelled);
    loop.advance(5s);
    ASSERT_TRUE(model.loaded());
    EXPECT_EQ((*model.loaded())->number, 1);

    Call next;
    start(next);
    EXPECT_EQ(next.model, 1);
    EXPECT_EQ(source.loads, 1);
}

TEST(SingleFlightUnload, CancelsTheWaitersOfTheLoadInFlightOnceThatLoadHasStopped) {
    struct Row {
        bool ignoresCancellation;
        Duration waitersEndAfter;  // since the unload
    };
    // The unload comes 2s into a 5s load. A load that stops ends at once, hence 0s; one that
    // carries on has 5s - 2s = 3s left, and its waiters stay until then.
    for (const Row row : {Row{false, 0s}, Row{true, 3s}}) {
        SCOPED_TRACE(row.ignoresCancellation ? "a load that carries on" : "a load that stops");
        Rig r;
        r.source.ignoresCancellation = row.ignoresCancellation;
        Call a, b;
        r.start(a);
        r.start(b);
        r.loop.advance(2s);
        r.unload();
        EXPECT_EQ(a.done, row.waitersEndAfter == 0s) << "the waiters end with the load";
        r.loop.advance(row.waitersEndAfter);
        EXPECT_TRUE(a.done && a.cancelled);
        EXPECT_TRUE(b.done && b.cancelled);
        EXPECT_FALSE(r.model.isLoading());
        EXPECT_FALSE(r.model.loaded());
        EXPECT_EQ(r.source.live, 0) << "what the cut load produced is dropped";

        Call again;
        r.start(again);
        r.loop.advance(5s);
        // The cut load was number 1, so a 2 proves that its result was not handed on.
        EXPECT_EQ(again.model, 2);
    }
}

TEST_F(SingleFlight, ACallAfterAnUnloadWaitsForTheCutLoadThenLoadsAfresh) {
    source.ignoresCancellation = true;
    Call before;
    start(before);
    loop.advance(2s);
    unload();
    Call after;
    start(after);
    loop.advance(3s);  // the cut load ends here; its waiter is cancelled, the new load begins
    EXPECT_TRUE(before.cancelled);
    EXPECT_FALSE(after.done);
    EXPECT_EQ(source.loads, 2);
    // The new load begins at 5s, when the cut one ends, and finishes at 10s. Starting it at the
    // unload would have had two running at once, which `mostRunning` would show.
    loop.advance(5s);
    EXPECT_EQ(after.model, 2);
    EXPECT_EQ(source.mostRunning, 1);
    EXPECT_EQ(source.live, 1);
}

TEST_F(SingleFlight, ACutLoadThatFailsFailsNobodyWhoCameAfterTheUnload) {
    source.ignoresCancellation = true;
    // The cut load takes this failure from the queue when it ends at 5s, so the load that follows
    // finds the queue empty and succeeds.
    source.failures = {"model files are damaged"};
    Call before, after;
    start(before);
    loop.advance(2s);
    unload();
    start(after);
    loop.advance(3s);
    // The earlier waiter sees a cancellation and not the load's own error, because the unload came
    // first.
    EXPECT_TRUE(before.cancelled);
    EXPECT_TRUE(before.error.empty());
    loop.advance(5s);
    EXPECT_EQ(after.model, 2);
    EXPECT_TRUE(after.error.empty());
}

TEST_F(SingleFlight, AnUnloadDropsTheLoadedValueAndTheNextCallLoadsAgain) {
    Call first;
    start(first);
    loop.advance(5s);
    ASSERT_EQ(source.live, 1);
    unload();
    EXPECT_FALSE(model.loaded());
    EXPECT_EQ(source.live, 0);
    Call second;
    start(second);
    loop.advance(5s);
    EXPECT_EQ(second.model, 2);
}

// A load on a real pool, callers on the test loop's thread, the value's state on a serial worker
// of the pool: every call ends once, loads never overlap, and nothing loaded outlives the end.
TEST(SingleFlightOnThreads, CallsCancellationsAndUnloadsInterleavedEndCleanly) {
    TestLoop loop;
    std::optional<ThreadPool> pool(std::in_place, 4);
    SerialWorker home(*pool);
    std::atomic<int> live{0};
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> loads{0};
    // The loader holds references and its job captures `this`, so it and the counters have to
    // outlive the jobs on the pool.
    struct Loader {
        ThreadPool& pool;
        std::atomic<int>& live;
        std::atomic<int>& running;
        std::atomic<int>& mostRunning;
        std::atomic<int>& loads;
        Task<ModelPtr> load() {
            auto job = [this](const CancelToken& token) {
                const int now = ++running;
                int seen = mostRunning.load();
                while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
                }
                // Real time spent inside the counted stretch makes an overlap of two loads likely
                // to show.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --running;
                // The check comes before the model is made, so a job that sees the cancellation
                // here creates nothing.
                token.throwIfCancelled();
                return std::make_shared<const Model>(++loads, live);
            };
            co_return co_await pool.run(std::move(job));
        }
    } loader{*pool, live, running, mostRunning, loads};
    std::optional<SingleFlightLoad<ModelPtr>> model(std::in_place, home,
                                                    [&loader] { return loader.load(); });

    int ended = 0;
    int got = 0;
    auto call = [&]() -> Task<> {
        co_await home.enter();
        bool ok = false;
        try {
            ok = (co_await model->get()) != nullptr;
        } catch (const Cancelled&) {
        }
        // `got` and `ended` are plain ints, so they are changed on the loop's thread, where the
        // test also reads them.
        co_await switchTo(loop);
        if (ok) ++got;
        ++ended;
    };
    auto unload = [&]() -> Task<> {
        co_await home.enter();
        model->unload();
        co_await switchTo(loop);
        ++ended;
    };
    int expected = 0;
    for (int wave = 0; wave < 30; ++wave) {
        for (int i = 0; i < 8; ++i) {
            auto handle = spawn(loop, call());
            ++expected;
            // Each wave cancels one call of eight and unloads after one, at places that shift
            // against each other. In wave 9 call 1 is cancelled (9 % 8) and the unload follows
            // call 3 (27 % 8).
            if (i == wave % 8) handle.cancel();
            if (i == (wave * 3) % 8) {
                spawn(loop, unload());
                ++expected;
            }
        }
        ASSERT_TRUE(loop.runUntil([&] { return ended == expected; }));
    }
    spawn(loop, unload());
    ++expected;
    ASSERT_TRUE(loop.runUntil([&] { return ended == expected; }));
    // The order counts: the pool's threads stop first, then the loop runs what they posted to it,
    // and the value is destroyed after that, when no job can still use it.
    pool->shutdown();  // nothing runs on the worker any more
    loop.runUntilIdle();

    EXPECT_GT(got, 0);
    EXPECT_EQ(mostRunning, 1);
    model.reset();
    EXPECT_EQ(live, 0);
}
