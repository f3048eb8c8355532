// The shortcuts page's permission buttons on Linux: they ask for the permission, open the
// desktop's own settings panel where one is known, and are not offered where none is; the
// application model never hands the desktop an address of another platform.

#include <gtest/gtest.h>

#include <QPushButton>

#include <filesystem>
#include <fstream>

#include "platform/linux/LinuxPlatformWords.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "windows/DesktopSettings.hpp"
#include "windows/ShortcutSettings.hpp"

using namespace lark;
using lark::test::AppHarness;
using lark::testing::ScopedEnvironment;
namespace fs = std::filesystem;

namespace {

// Launched with the Linux desktop's own words: no settings address for either permission.
std::function<void(AppHarness&)> linuxWords() {
    return [](AppHarness& h) { h.words = linux_::linuxPlatformWords(); };
}

}  // namespace

TEST(PermissionButtons, TheLinuxWordsCarryNoSettingsAddressAndTheModelOpensNothing) {
    const auto words = linux_::linuxPlatformWords();
    EXPECT_FALSE(words.accessibilitySettings);
    EXPECT_FALSE(words.inputMonitoringSettings);

    AppHarness h(linuxWords());
    h.app().openAccessibilitySettings();
    h.app().openInputMonitoringSettings();
    h.loop.runUntilIdle();
    // It still asks for both permissions (on Linux: enables the accessibility bus, reads the
    // keyboard's events) and hands the desktop no address at all.
    EXPECT_EQ(h.permissions.count("accessibility prompt"), 1);
    EXPECT_EQ(h.permissions.count("listen request"), 1);
    EXPECT_TRUE(h.urlOpener.opened.empty());
}

TEST(PermissionButtons, WithoutAKnownPanelTheNotesShowAndTheButtonsAreNotOffered) {
    test::qtApplication();
    ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", "XFCE");
    ASSERT_FALSE(ui::desktopPanel(ui::DesktopPanel::accessibility));
    AppHarness h(linuxWords());
    ui::ShortcutSettings page(h.app());
    EXPECT_TRUE(page.accessibilityNote()->isVisibleTo(&page));
    EXPECT_FALSE(page.accessibilityButton()->isVisibleTo(&page));
    EXPECT_TRUE(page.inputMonitoringNote()->isVisibleTo(&page));
    EXPECT_FALSE(page.inputMonitoringButton()->isVisibleTo(&page));
}

TEST(PermissionButtons, OnGnomeTheButtonsOpenItsAccessibilityAndKeyboardPanels) {
    test::qtApplication();
    AppHarness h(linuxWords());
    // A control centre that writes down what it was asked to open.
    const fs::path bin = h.home.root() / "bin";
    const fs::path asked = h.home.root() / "asked.txt";
    test::put(bin / "gnome-control-center", "#!/bin/sh\necho \"$@\" >> '" + asked.string() + "'\n");
    fs::permissions(bin / "gnome-control-center", fs::perms::owner_all);
    ScopedEnvironment path("PATH", bin.string() + ":" + std::getenv("PATH"));
    ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");

    ui::ShortcutSettings page(h.app());
    ASSERT_FALSE(page.accessibilityButton()->isHidden());
    ASSERT_FALSE(page.inputMonitoringButton()->isHidden());
    EXPECT_EQ(page.accessibilityButton()->text(), "Open Settings");

    page.accessibilityButton()->click();
    ASSERT_TRUE(test::runQtUntil([&] { return test::slurp(asked) == "universal-access\n"; }));
    page.inputMonitoringButton()->click();
    ASSERT_TRUE(test::runQtUntil([&] { return test::slurp(asked) == "universal-access\nkeyboard\n"; }));
    EXPECT_EQ(h.permissions.count("accessibility prompt"), 1);
    EXPECT_EQ(h.permissions.count("listen request"), 1);
    EXPECT_TRUE(h.urlOpener.opened.empty());

    // Granted: the notes and their buttons go.
    h.permissions.accessibilityTrusted = true;
    h.permissions.listenEvents = true;
    h.app().refreshDictationKey();
    h.app().permissionRevision.mutate([](std::int64_t& n) { ++n; });  // the permission watch polled
    EXPECT_FALSE(page.accessibilityNote()->isVisibleTo(&page));
    EXPECT_FALSE(page.accessibilityButton()->isVisibleTo(&page));
    EXPECT_FALSE(page.inputMonitoringButton()->isVisibleTo(&page));
}
