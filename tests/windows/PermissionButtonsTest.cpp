// The shortcuts page's permission buttons on Linux: they ask for the permission, open the
// desktop's own settings panel where one is known, and are not offered where none is; the
// application model never hands the desktop an address of another platform. The pages use the
// Linux desktop's own words.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <fstream>

#include "platform/linux/LinuxPlatformWords.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "ui/StatusBadge.hpp"
#include "windows/DesktopSettings.hpp"
#include "windows/DictationSettings.hpp"
#include "windows/GeneralSettings.hpp"
#include "windows/OnboardingView.hpp"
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
    const ui::DesktopPanels none;  // what the composition root gives on any desktop but GNOME
    ASSERT_FALSE(none.command(ui::DesktopPanel::accessibility));
    AppHarness h(linuxWords());
    ui::ShortcutSettings page(h.app(), none);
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

    ui::ShortcutSettings page(h.app(), ui::DesktopPanels::gnome());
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

// The pages say what things are on Linux, in English and German: reading the keyboard, the
// system tray, the system sound without any permission, and no updates for this build.
TEST(LinuxWords, ThePagesNameWhatThingsAreOnLinux) {
    test::qtApplication();
    struct Case {
        const char* locale;
        QString keyAccess, keyAccessText, keyBadge, waits, systemAudio, updates;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "Keyboard access", "Keyboard access lets the Alt key start dictation from any app.",
         "Keyboard access required", "Larkscriber waits in the system tray.",
         "Also records what this computer plays.", "Updates are not available on Linux builds."},
        {"de_DE.UTF-8", "Tastaturzugriff",
         "Tastaturzugriff lässt die Alt-Taste das Diktat aus jeder App starten.", "Tastaturzugriff fehlt",
         "Larkscriber wartet im Infobereich.", "Nimmt auch auf, was dieser Computer abspielt.",
         "Für Linux-Builds gibt es keine Updates."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        test::ScopedLocale locale(c.locale);
        AppHarness h(linuxWords());
        const auto& words = h.app().platform().words;
        EXPECT_EQ(ui::OnboardingView::stepTitle(3, words.keyAccess), c.keyAccess);
        EXPECT_EQ(ui::OnboardingView::stepText(3, true, words.keyAccess), c.keyAccessText);
        ui::ShortcutSettings shortcuts(h.app());
        EXPECT_EQ(shortcuts.keyBadge()->title(), c.keyBadge);
        ui::GeneralSettings general(h.app());
        EXPECT_EQ(general.launchAtLogin()->detail()->text(), c.waits);
        EXPECT_EQ(general.automaticUpdates()->detail()->text(), c.updates);
        EXPECT_FALSE(general.automaticUpdates()->isEnabled());
        ui::DictationSettings dictation(h.app());
        EXPECT_EQ(dictation.systemAudio()->detail()->text(), c.systemAudio);
    }
}
