/*
 * Runs Updater against a fake update framework and a test loop, checking when it starts the
 * framework, how it mirrors the framework's preference and how it delivers changes. A report from
 * the framework is queued on the loop, so a test must run the loop before the new value can be
 * seen. The framework and the loop are handed in from outside and are declared first, so they
 * outlive the updater.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/Updater.hpp"
#include "platform/fake/FakeUpdateFramework.hpp"
#include "runtime/TestLoop.hpp"

using namespace lark;

TEST(Updater, StartsOnlyWithANonEmptySigningKey) {
    runtime::TestLoop loop;
    for (const auto& [key, starts] : {std::pair{"", false}, std::pair{"c2lnbmluZy1rZXk=", true}}) {
        // A new framework each round, so that the started flag and the write count of one key
        // cannot carry over to the next.
        fake::FakeUpdateFramework framework;
        framework.automaticChecks = false;
        Updater updater(framework, key, loop);
        EXPECT_EQ(framework.started, starts) << key;
        EXPECT_EQ(updater.isStarted(), starts);
        // the preference is mirrored, and still switchable, whether or not the updater runs
        EXPECT_FALSE(updater.automaticallyChecksForUpdates().get());
        EXPECT_EQ(framework.preferenceWrites, 0);  // reading it writes nothing back
        updater.setAutomaticallyChecksForUpdates(true);
        EXPECT_TRUE(framework.automaticChecks);
    }
}

TEST(Updater, EveryAssignmentWritesThePreferenceButOnlyChangesNotify) {
    runtime::TestLoop loop;
    fake::FakeUpdateFramework framework;
    Updater updater(framework, "", loop);
    int notified = 0;
    auto c = updater.automaticallyChecksForUpdates().observe([&](const bool&) { ++notified; });
    updater.setAutomaticallyChecksForUpdates(true);  // already true
    updater.setAutomaticallyChecksForUpdates(false);
    updater.setAutomaticallyChecksForUpdates(false);
    // Three assignments (true, false, false) give three writes. Only the step from true to false
    // changes the value, hence one notification.
    EXPECT_EQ(framework.preferenceWrites, 3);
    EXPECT_EQ(notified, 1);
}

TEST(Updater, CanCheckChangesFromAnotherThreadReachTheMainThreadOnly) {
    runtime::TestLoop loop;
    fake::FakeUpdateFramework framework;
    framework.canCheck = true;
    Updater updater(framework, "key", loop);
    EXPECT_TRUE(updater.canCheckForUpdates().get());
    int notified = 0;
    auto c = updater.canCheckForUpdates().observe([&](const bool&) { ++notified; });

    // Joining at once means the report is complete before the next check, so an unchanged value
    // shows that delivery waits for the loop and is no matter of thread timing.
    std::thread([&] { framework.report(false); }).join();
    EXPECT_TRUE(updater.canCheckForUpdates().get());  // not yet: the main thread has not run
    loop.runUntilIdle();
    EXPECT_FALSE(updater.canCheckForUpdates().get());
    std::thread([&] { framework.report(false); }).join();
    loop.runUntilIdle();
    EXPECT_EQ(notified, 1);  // the same value again notifies nobody
}

TEST(Updater, ANotificationAfterTheUpdaterIsGoneDoesNothing) {
    runtime::TestLoop loop;
    fake::FakeUpdateFramework framework;
    auto updater = std::make_unique<Updater>(framework, "key", loop);
    framework.report(true);  // queued for the main thread
    // The order matters: the report is already queued when its receiver is destroyed, so the loop
    // below runs a task that has outlived the updater.
    updater.reset();
    loop.runUntilIdle();  // no crash, nothing touched
    SUCCEED();
}

TEST(Updater, ManualCheckGoesToTheComponent) {
    runtime::TestLoop loop;
    fake::FakeUpdateFramework framework;
    Updater updater(framework, "", loop);
    // The key is empty, so the updater has not started, yet a manual check is still passed on.
    updater.checkForUpdates();
    EXPECT_EQ(framework.manualChecks, 1);
}
