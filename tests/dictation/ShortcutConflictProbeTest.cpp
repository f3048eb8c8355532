/*
 * Checks that the probe finds out whether a key combination is taken by registering it with the
 * system for a moment. The fixture puts the probe on a fake system that holds chosen combinations,
 * returns chosen statuses and records the attempts. The tests set those up, call check, then
 * compare the returned names, the attempts and the log. The application's own shortcuts must be
 * off during an attempt and back in their earlier state afterwards.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/UserDefaults.hpp"
#include "dictation/ShortcutConflictProbe.hpp"
#include "platform/fake/FakeGlobalShortcuts.hpp"
#include "platform/fake/FakeHotKeyProbe.hpp"
#include "platform/fake/FakeLog.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using platform::LogLevel;
using Line = fake::FakeLog::Line;

namespace {

// The probe is expected to try the names in this order; the attempt indices and log lines below
// rely on it.
const platform::ShortcutName both[] = {platform::shortcuts::commandPalette,
                                       platform::shortcuts::rewriteSelection};

class ProbeTest : public ::testing::Test {
protected:
    test::TempHome home;
    runtime::TestLoop loop;
    UserDefaults defaults{UserDefaults::defaultFile()};
    fake::FakeGlobalShortcuts shortcuts{loop, defaults};
    fake::FakeHotKeyProbe system;
    fake::FakeLog log;
    ShortcutConflictProbe probe{shortcuts, system, log};
};

// Key code and modifiers of each shortcut while the test has set nothing, so these are the
// defaults.
constexpr std::uint32_t palette = 49, paletteMods = 0x1200, rewrite = 14, rewriteMods = 0x300;

}  // namespace

TEST_F(ProbeTest, HeldElsewhereIsAConflictAFreeOneIsReleasedAgain) {
    system.heldElsewhere.insert({palette, paletteMods});
    std::vector<bool> enabledAtAttempt;
    // The switch has to be read during the attempt, since by the time check returns it is on
    // again.
    system.onAttempt = [&](auto) { enabledAtAttempt.push_back(shortcuts.isEnabled()); };

    EXPECT_EQ(probe.check(both), std::set<std::string>{"commandPalette"});

    ASSERT_EQ(system.attempts.size(), 2u);
    EXPECT_EQ(system.attempts[0].combination, (fake::FakeHotKeyProbe::Combination{palette, paletteMods}));
    EXPECT_EQ(system.attempts[1].combination, (fake::FakeHotKeyProbe::Combination{rewrite, rewriteMods}));
    EXPECT_EQ(system.attempts[0].id.signature, 0x4C4B5052u);  // "LKPR"
    EXPECT_EQ(system.attempts[0].id.id, 1u);
    EXPECT_EQ(enabledAtAttempt, (std::vector<bool>{false, false})) << "our own shortcuts are off meanwhile";
    EXPECT_TRUE(shortcuts.isEnabled());
    EXPECT_TRUE(system.registered.empty()) << "what the probe registered it gives back";
    EXPECT_EQ(log.lines, (std::vector<Line>{{LogLevel::error, "Hotkey taken by another app: commandPalette"},
                                            {LogLevel::info, "Hotkey available: rewriteSelection"}}));
}

TEST_F(ProbeTest, AnyOtherFailureIsAConflictWithItsStatusLogged) {
    system.statuses[{rewrite, rewriteMods}] = -50;
    EXPECT_EQ(probe.check(both), std::set<std::string>{"rewriteSelection"});
    EXPECT_EQ(log.lines.back(), (Line{LogLevel::error, "Hotkey registration failed: rewriteSelection status -50"}));
}

TEST_F(ProbeTest, NamesNotSetAreSkippedAndTheSwitchIsRestoredAsItWas) {
    // With no combination there is nothing to register, so only the palette may reach the system
    // below.
    shortcuts.setShortcut(platform::shortcuts::rewriteSelection, std::nullopt);
    shortcuts.setEnabled(false);
    system.heldElsewhere.insert({palette, paletteMods});
    EXPECT_EQ(probe.check(both), std::set<std::string>{"commandPalette"});
    EXPECT_EQ(system.attempts.size(), 1u);
    EXPECT_FALSE(shortcuts.isEnabled());

    shortcuts.setEnabled(true);
    EXPECT_TRUE(probe.check({}).empty());
    EXPECT_TRUE(shortcuts.isEnabled());
}

TEST_F(ProbeTest, SwitchIsRestoredWhenAStepFails) {
    // The exception leaves check midway, so the switch must come back during unwinding rather than
    // through a last statement.
    system.onAttempt = [](auto) { throw std::runtime_error("display gone"); };
    EXPECT_THROW(probe.check(both), std::runtime_error);
    EXPECT_TRUE(shortcuts.isEnabled());
}

TEST_F(ProbeTest, SignatureNamesBothCombinationsAndTellsEditsApart) {
    // Key code and modifiers in decimal: 0x1200 is 4608 and 0x300 is 768. After the edit 0x1000
    // gives 4096, and a missing shortcut becomes a dash.
    EXPECT_EQ(shortcutSignature(shortcuts), "49:4608|14:768");
    shortcuts.setShortcut(platform::shortcuts::commandPalette, platform::Shortcut{49, 0x1000});
    EXPECT_EQ(shortcutSignature(shortcuts), "49:4096|14:768");
    shortcuts.setShortcut(platform::shortcuts::rewriteSelection, std::nullopt);
    EXPECT_EQ(shortcutSignature(shortcuts), "49:4096|-");
}
