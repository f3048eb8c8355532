/*
 * Checks when a stored value tells its observers about a write, and how the connection returned by
 * observe or connect bounds a subscription: leaving its scope ends it, a slot may cut it in the
 * middle of an emission, and it may outlive its signal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Observable.hpp"

using namespace lark::runtime;

TEST(Observable, NotifiesOnlyOnChangeButAlwaysOnMutate) {
    Observable<std::string> phase("idle");
    std::vector<std::string> seen;
    auto c = phase.observe([&](const std::string& v) { seen.push_back(v); });

    phase = "idle";  // equal: stored, no notification
    phase = "recording";
    phase = "recording";
    phase.mutate([](std::string& s) { s += "!"; });
    phase.mutate([](std::string&) {});  // in place: always notifies

    EXPECT_EQ(seen, (std::vector<std::string>{"recording", "recording!", "recording!"}));
    EXPECT_EQ(phase.get(), "recording!");
}

TEST(Observable, ConnectionEndsTheSubscription) {
    Observable<int> value(0);
    int calls = 0;
    {
        auto c = value.observe([&](const int&) { ++calls; });
        value = 1;
    }
    value = 2;
    EXPECT_EQ(calls, 1);
}

TEST(Observable, ReadOnlyViewCanBeObserved) {
    Observable<int> value(0);
    const Observable<int>& readOnly = value;
    int seen = -1;
    auto c = readOnly.observe([&](const int& v) { seen = v; });
    value = 3;
    EXPECT_EQ(seen, 3);
}

TEST(Signal, SlotsMayDisconnectThemselvesAndOthersDuringEmission) {
    Signal<int> signal;
    std::vector<std::string> calls;
    Connection second;
    // The slot captures both connections by reference, so `second` is declared ahead of it and
    // filled before the first emission. That emission runs this slot, which removes both, so the
    // second slot is skipped within the same emission and the next emission finds no slot left.
    Connection first = signal.connect([&](const int&) {
        calls.push_back("first");
        first.disconnect();
        second.disconnect();
    });
    second = signal.connect([&](const int&) { calls.push_back("second"); });
    signal.emit(1);
    signal.emit(2);
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
    EXPECT_EQ(signal.size(), 0u);
}

TEST(Signal, OutlivedSignalLeavesConnectionsHarmless) {
    Connection c;
    {
        Signal<> s;
        c = s.connect([] {});
    }
    c.disconnect();  // no crash
    SUCCEED();
}
