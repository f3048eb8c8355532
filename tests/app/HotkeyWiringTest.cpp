// The application model's dictation key, global shortcuts, conflict checks and the watch for
// shortcut edits, over the fakes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/AppHarness.hpp"

using namespace lark;
using lark::test::AppHarness;
using platform::LogLevel;
using Line = fake::FakeLog::Line;

namespace {
// Flag word sent with key code 61 to report that key as held. The event for key 58 below carries
// 0x80020 instead, so the word has to match the key.
constexpr std::uint64_t rightHeld = 0x80040;
}

TEST(HotkeyWiring, ANewModelHasCheckedBothShortcutsOnceAndWatchesTheRightOptionKey) {
    // The combination must be taken before the model makes its first check, so the setup callback
    // does it. Marking it later would leave the first check without a conflict.
    AppHarness h([](AppHarness& h) { h.hotKeys.heldElsewhere.insert({49, 0x1200}); });
    auto& app = h.app();
    EXPECT_EQ(app.hotkeys.keyCode(), 61);
    EXPECT_FALSE(app.hotkeys.isTapInstalled());
    EXPECT_EQ(app.shortcutRevision.get(), 1);
    EXPECT_EQ(app.shortcutConflicts.get(), std::set<std::string>{"commandPalette"});
    ASSERT_EQ(h.hotKeys.attempts.size(), 2u);  // the palette first, then the rewrite shortcut
    EXPECT_EQ(h.hotKeys.attempts[0].combination.first, 49u);
    EXPECT_EQ(h.hotKeys.attempts[1].combination.first, 14u);
    EXPECT_EQ(h.hotkeyLog.lines, (std::vector<Line>{
                                     {LogLevel::error, "Hotkey taken by another app: commandPalette"},
                                     {LogLevel::info, "Hotkey available: rewriteSelection"}}));
    EXPECT_TRUE(app.watchesShortcuts.get());
    // One "key code:modifiers" pair per shortcut, in decimal and with the palette first: 0x1200
    // appears as 4608.
    EXPECT_EQ(app.shortcutSignature.get(), "49:4608|14:768");
    EXPECT_TRUE(h.shortcuts.isEnabled());
}

TEST(HotkeyWiring, OnlyAChangedShortcutLeadsToANewCheck) {
    AppHarness h;
    auto& app = h.app();
    // An edit to an unrelated default leaves the signature as it was, so the revision stays at 1
    // even after the loop has run.
    h.userDefaults.set("somethingElse", 1);
    h.loop.runUntilIdle();
    EXPECT_EQ(app.shortcutRevision.get(), 1);

    h.hotKeys.heldElsewhere.insert({15, 0x100});
    h.shortcuts.setShortcut(platform::shortcuts::rewriteSelection, platform::Shortcut{15, 0x100});
    EXPECT_EQ(app.shortcutRevision.get(), 1) << "the check runs on the main executor";
    h.loop.runUntilIdle();
    EXPECT_EQ(app.shortcutRevision.get(), 2);
    EXPECT_EQ(app.shortcutSignature.get(), "49:4608|15:256");
    EXPECT_EQ(app.shortcutConflicts.get(), std::set<std::string>{"rewriteSelection"});

    // Both edits arrive before the loop runs. The first repeats 15:256 and changes nothing; the
    // second clears the palette, which the signature shows as "-". Together they raise the
    // revision by one, from 2 to 3.
    h.shortcuts.setShortcut(platform::shortcuts::rewriteSelection, platform::Shortcut{15, 0x100});
    h.shortcuts.setShortcut(platform::shortcuts::commandPalette, std::nullopt);
    h.loop.runUntilIdle();
    EXPECT_EQ(app.shortcutRevision.get(), 3);  // the unchanged one counted for nothing
    EXPECT_EQ(app.shortcutSignature.get(), "-|15:256");
}

TEST(HotkeyWiring, ThePaletteShortcutTogglesTheFloatingPalette) {
    AppHarness h;
    ASSERT_TRUE(h.shortcuts.press(platform::shortcuts::commandPalette));
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.palette.visible);
    // Pressed by its combination this time instead of its name. The palette is already visible, so
    // the same action hides it.
    ASSERT_TRUE(h.shortcuts.press(platform::Shortcut{49, 0x1200}));
    h.loop.runUntilIdle();
    EXPECT_EQ(h.palette.events, (std::vector<std::string>{"show", "orderOut"}));
}

TEST(HotkeyWiring, TheKeyTapStartsOnlyWithInputMonitoringAndTheWatchStartsItOnceGranted) {
    AppHarness h;
    auto& app = h.app();
    EXPECT_FALSE(app.refreshDictationKey());
    EXPECT_FALSE(app.hotkeyReady.get());
    EXPECT_EQ(h.hotkeyLog.messages().back(), "Event tap not started: Input Monitoring is not granted");

    // Accessibility is granted before the watch begins, so Input Monitoring is the one permission
    // that changes while it runs. One virtual second is enough for the watch to notice.
    h.permissions.accessibilityTrusted = true;
    app.watchPermissions();
    h.loop.runUntilIdle();
    h.permissions.listenEvents = true;  // granted while the application runs
    h.loop.advance(runtime::seconds(1));
    EXPECT_TRUE(app.hotkeyReady.get());
    EXPECT_TRUE(h.keyEvents.tapEnabled());
    EXPECT_EQ(h.hotkeyLog.messages().back(), "Event tap started");
}

TEST(HotkeyWiring, ChangingTheDictationKeyReleasesTheHeldOneAndKeepsTheTap) {
    AppHarness h;
    auto& app = h.app();
    h.permissions.listenEvents = true;
    ASSERT_TRUE(app.refreshDictationKey());
    h.keyEvents.flagsChanged(61, rightHeld);
    h.loop.runUntilIdle();
    ASSERT_TRUE(app.hotkeys.isKeyDown());

    // Key 61 is still down here and its release is not sent. The refresh itself has to clear the
    // held state, or isKeyDown() would stay true for a key that is no longer the dictation key.
    app.settings.dictationKey = DictationKey::leftOption;
    EXPECT_TRUE(app.refreshDictationKey());
    EXPECT_EQ(app.hotkeys.keyCode(), 58);
    EXPECT_FALSE(app.hotkeys.isKeyDown());
    // The second refresh swaps the key code inside the existing tap; a tap per key would make this
    // count 2.
    EXPECT_EQ(h.keyEvents.tapsCreated, 1);

    h.keyEvents.flagsChanged(58, 0x80020);
    h.loop.runUntilIdle();
    EXPECT_TRUE(app.hotkeys.isKeyDown());
}
