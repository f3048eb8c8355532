/*
 * Runs the app's Updater over a framework that never offers an update check, and checks what still
 * works: the preference for automatic checks. The preference travels from the Updater through the
 * framework into the user defaults, where a later start finds it. Each test has its own temporary
 * home, so no stored value leaks from one to another.
 */
#include "platform/linux/UnavailableUpdateFramework.hpp"

#include <gtest/gtest.h>

#include "app/BuildInfo.hpp"
#include "app/Updater.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;

TEST(UnavailableUpdateFramework, NeverOffersACheckWithOrWithoutTheBuildsKey) {
    test::TempHome home;
    runtime::TestLoop loop;
    UserDefaults defaults(UserDefaults::defaultFile());
    linux_::UnavailableUpdateFramework framework(defaults);
    Updater updater(framework, build::updateSigningKey, loop);
    // Builds carry no key unless one is configured; only then would the updater be started.
    EXPECT_EQ(updater.isStarted(), std::string(build::updateSigningKey).size() > 0);
    EXPECT_FALSE(updater.canCheckForUpdates().get());
    // The request must be harmless even though no check is on offer; running the loop until idle
    // lets any queued work show its effect first.
    updater.checkForUpdates();  // nothing happens, nothing is offered afterwards
    loop.runUntilIdle();
    EXPECT_FALSE(updater.canCheckForUpdates().get());
}

TEST(UnavailableUpdateFramework, KeepsTheAutomaticCheckPreferenceInTheUserDefaults) {
    test::TempHome home;
    runtime::TestLoop loop;
    {
        // The block ends the life of all three objects, so the value read below can only come from
        // what was stored, not from memory.
        UserDefaults defaults(UserDefaults::defaultFile());
        linux_::UnavailableUpdateFramework framework(defaults);
        Updater updater(framework, "", loop);
        EXPECT_FALSE(updater.automaticallyChecksForUpdates().get());  // off until switched on
        updater.setAutomaticallyChecksForUpdates(true);
    }
    UserDefaults defaults(UserDefaults::defaultFile());  // the next start reads it back
    linux_::UnavailableUpdateFramework framework(defaults);
    Updater updater(framework, "", loop);
    EXPECT_TRUE(updater.automaticallyChecksForUpdates().get());
    updater.setAutomaticallyChecksForUpdates(false);
    // Asked of the framework itself, to show that the Updater passes the change on instead of
    // keeping its own copy.
    EXPECT_FALSE(framework.automaticallyChecksForUpdates());
}

TEST(UnavailableUpdateFramework, AStoredValueOfAnotherKindCountsAsOff) {
    test::TempHome home;
    UserDefaults defaults(UserDefaults::defaultFile());
    // A text stands where a boolean belongs; it must neither throw nor be read as a yes.
    defaults.set(linux_::UnavailableUpdateFramework::automaticChecksKey, "yes");
    linux_::UnavailableUpdateFramework framework(defaults);
    EXPECT_FALSE(framework.automaticallyChecksForUpdates());
}
