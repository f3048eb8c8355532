// Pictures of every settings page and every setup step, in English and German, to
// artifacts/settings-*.png and artifacts/setup-*.png.

#include <gtest/gtest.h>

#include <QTabWidget>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/ui/KitPictures.hpp"
#include "windows/OnboardingView.hpp"
#include "windows/SettingsView.hpp"

using namespace lark;
using lark::test::AppHarness;

namespace {

struct Language {
    const char* locale;
    const char* suffix;
};
constexpr Language languages[] = {{"en_US.UTF-8", "en"}, {"de_DE.UTF-8", "de"}};

}  // namespace

TEST(SettingsPictures, EveryPageInBothLanguages) {
    test::qtApplication();
    for (const Language& language : languages) {
        test::ScopedLocale locale{language.locale};
        AppHarness h([](AppHarness&) { AppHarness::installModel(ModelID::whisper); });
        h.app().downloads.load();
        h.app().dictionary.add("lark scriber", "Larkscriber");
        h.app().dictionary.add("cue ven", "Qwen");
        h.app().shortcutConflicts = std::set<std::string>{"rewriteSelection"};
        ui::SettingsView view(h.app());
        for (int i = 0; i < 7; ++i) {
            const auto tab = static_cast<ui::SettingsTab>(i);
            view.select(tab);
            const QImage image = test::picture(view, test::Appearance::light, QSize(720, 640));
            const QString name = QStringLiteral("settings-%1-%2.png")
                                     .arg(QString::fromUtf8(ui::rawValue(tab).data()),
                                          QString::fromUtf8(language.suffix));
            ASSERT_TRUE(image.save(test::artifactPath(name))) << name.toStdString();
            EXPECT_EQ(view.page(tab)->width(), 560) << ui::rawValue(tab);
        }
        view.select(ui::SettingsTab::models);
        const QImage dark = test::picture(view, test::Appearance::dark, QSize(720, 640));
        ASSERT_TRUE(dark.save(test::artifactPath(
            QStringLiteral("settings-models-dark-%1.png").arg(QString::fromUtf8(language.suffix)))));
    }
}

TEST(SettingsPictures, EverySetupStepInBothLanguages) {
    test::qtApplication();
    for (const Language& language : languages) {
        test::ScopedLocale locale{language.locale};
        AppHarness h;
        h.app().downloads.load();
        ui::OnboardingView view(h.app());
        for (int step = 0; step < 5; ++step) {
            h.app().setupStep = step;
            if (step == 2) h.permissions.accessibilityTrusted = true;
            view.adjustSize();
            const QImage image = test::picture(view, test::Appearance::light);
            EXPECT_EQ(view.width(), 460);
            const QString name = QStringLiteral("setup-%1-%2.png")
                                     .arg(step)
                                     .arg(QString::fromUtf8(language.suffix));
            ASSERT_TRUE(image.save(test::artifactPath(name))) << name.toStdString();
        }
    }
}

TEST(SettingsPictures, TheShortcutsPageOnWaylandDesktops) {
    test::qtApplication();
    platform::KeyRoute command;
    command.kind = platform::KeyRoute::Kind::command;
    command.inputDevicesLocked = true;
    command.toggleCommand = "/usr/bin/larkscriber --toggle-dictation";
    command.cancelCommand = "/usr/bin/larkscriber --cancel-dictation";
    command.paletteCommand = "/usr/bin/larkscriber --command-palette";
    command.rewriteCommand = "/usr/bin/larkscriber --rewrite-selection";
    platform::KeyRoute portal = command;
    portal.kind = platform::KeyRoute::Kind::portal;
    portal.portal = platform::KeyRoute::Portal::bound;
    portal.handsFree = true;
    for (const Language& language : languages) {
        test::ScopedLocale locale{language.locale};
        AppHarness h;
        h.permissions.listenEvents = true;
        h.app().refreshDictationKey();
        for (const auto& [route, name] : {std::pair{command, "command"}, std::pair{portal, "portal"}}) {
            h.app().keyRoute = route;  // as the entry sets it before any window opens
            ui::SettingsView view(h.app());
            view.select(ui::SettingsTab::shortcuts);
            const QImage image = test::picture(view, test::Appearance::light, QSize(720, 900));
            const QString file = QStringLiteral("settings-shortcuts-%1-%2.png")
                                     .arg(QString::fromUtf8(name), QString::fromUtf8(language.suffix));
            ASSERT_TRUE(image.save(test::artifactPath(file))) << file.toStdString();
            EXPECT_EQ(view.page(ui::SettingsTab::shortcuts)->width(), 560);
        }
    }
}
