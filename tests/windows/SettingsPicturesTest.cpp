// Pictures of every settings page and every setup step, in English and German, to
// artifacts/settings-*.png and artifacts/setup-*.png; the empty dictionary and a dictation while
// the models page and the setup are open, also in the dark appearance.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <vector>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/ui/KitPictures.hpp"
#include "tests/windows/WindowPictures.hpp"
#include "ui/EmptyStateView.hpp"
#include "windows/DictionarySettings.hpp"
#include "windows/ModelCard.hpp"
#include "windows/ModelSettings.hpp"
#include "windows/OnboardingView.hpp"
#include "windows/SettingsView.hpp"

using namespace lark;
using lark::test::AppHarness;

namespace {

// Pairs the locale a test runs under with the ending of its picture names. The endings must
// differ: the rest of a name is the same in both passes, so two entries with one suffix would
// overwrite each other's pictures.
struct Language {
    const char* locale;
    const char* suffix;
};
constexpr Language languages[] = {{"en_US.UTF-8", "en"}, {"de_DE.UTF-8", "de"}};

// Every wrapping text that shows has the height of all its lines.
void expectNoTextCutOff(QWidget& page, const QString& picture) {
    // Finds labels at any depth below the page, since findChildren searches recursively by
    // default.
    for (QLabel* label : page.findChildren<QLabel*>()) {
        // Visibility is asked relative to the page, so the check also works while the page itself
        // is not on screen, and a label the page hides on purpose does not count.
        if (!label->wordWrap() || !label->isVisibleTo(&page) || label->text().isEmpty()) continue;
        // heightForWidth gives the height the wrapped text needs at the width the layout really
        // gave the label. A text that needs three lines but got the height of two fails here;
        // extra height is fine. EXPECT lets the loop go on, so one run reports every label that is
        // cut off.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << picture.toStdString() << ": " << label->text().toStdString();
    }
}

}  // namespace

TEST(SettingsPictures, EveryPageInBothLanguages) {
    test::qtApplication();
    for (const Language& language : languages) {
        // Declared before the harness and the view, so both are built under this language and
        // destroyed before the locale goes out of scope.
        test::ScopedLocale locale{language.locale};
        AppHarness h([](AppHarness&) { AppHarness::installModel(ModelID::whisper); });
        h.app().downloads.load();
        h.app().dictionary.add("lark scriber", "Larkscriber");
        h.app().dictionary.add("cue ven", "Qwen");
        // Set before the view is built, so the page pictures are taken with a conflict present.
        h.app().shortcutConflicts = std::set<std::string>{"rewriteSelection"};
        ui::SettingsView view(h.app());
        // The cast turns 0 to 6 into pages, so the enum has to number them without gaps from zero.
        // A page added after the seventh gets no picture until this bound is raised.
        for (int i = 0; i < 7; ++i) {
            const auto tab = static_cast<ui::SettingsTab>(i);
            view.select(tab);
            const QImage image = test::picture(view, test::Appearance::light, QSize(720, 640));
            // fromUtf8 receives only a pointer here, so the text behind rawValue must end in a
            // null character.
            const QString name = QStringLiteral("settings-%1-%2.png")
                                     .arg(QString::fromUtf8(ui::rawValue(tab).data()),
                                          QString::fromUtf8(language.suffix));
            // A picture that can't be written ends the whole test, while the checks below only
            // record a failure and let the remaining pages be drawn.
            ASSERT_TRUE(image.save(test::artifactPath(name))) << name.toStdString();
            // The window is 720 wide but the page must stay at 560 in both languages: a long
            // German text has to wrap and may not widen it.
            EXPECT_EQ(view.page(tab)->width(), 560) << ui::rawValue(tab);
            expectNoTextCutOff(*view.page(tab), name);
        }
        // The loop ends on the last page, so the models page has to be selected again before its
        // dark picture.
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
        // One harness and one view go through all five steps, so each picture shows a step reached
        // from the one before it, and state set on the way stays for the later steps.
        for (int step = 0; step < 5; ++step) {
            h.app().setupStep = step;
            // The grant comes after the step is entered and before the clock moves. Nothing here
            // takes it back, so steps 3 and 4 are drawn with it too.
            if (step == 2) h.permissions.accessibilityTrusted = true;
            h.loop.advance(runtime::seconds(1));  // the change of step has settled
            // No size is passed to the picture below, so the view first takes the size this step's
            // content asks for. Only the height may differ between steps; the width is checked to
            // be 460.
            view.adjustSize();
            const QImage image = test::picture(view, test::Appearance::light);
            EXPECT_EQ(view.width(), 460);
            // Each arg call fills the lowest numbered place left: step 2 in German first gives
            // "setup-2-%2.png", then "setup-2-de.png".
            const QString name = QStringLiteral("setup-%1-%2.png")
                                     .arg(step)
                                     .arg(QString::fromUtf8(language.suffix));
            ASSERT_TRUE(image.save(test::artifactPath(name))) << name.toStdString();
            expectNoTextCutOff(view, name);
        }
    }
}

// The change from the microphone step to the accessibility step a fifth of a second in: the old
// tile shrinking and fading as the new one grows in, the wide dot on its way.
TEST(SettingsPictures, ASetupStepChangeOnItsWay) {
    test::qtApplication();
    test::ScopedLocale locale{"en_US.UTF-8"};
    AppHarness h;
    ui::OnboardingView view(h.app());
    // The first step is set before the view is shown, so the change to step 2 below happens on a
    // visible view.
    h.app().setupStep = 1;
    view.show();
    h.app().setupStep = 2;
    // The loop's clock moves only when it is advanced, so the change stands still at 0.12 seconds
    // however long the drawing takes.
    h.loop.advance(runtime::seconds(0.12));
    // Makes sure the old tile is still on its way out; otherwise the picture would show the
    // settled step and prove nothing.
    ASSERT_TRUE(view.icon().leaving);
    view.adjustSize();
    ASSERT_TRUE(test::picture(view, test::Appearance::light).save(test::artifactPath("setup-change.png")));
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
    // Starts as a copy, so the locked input devices and the four commands carry over and only the
    // fields set below differ between the two routes.
    platform::KeyRoute portal = command;
    portal.kind = platform::KeyRoute::Kind::portal;
    portal.portal = platform::KeyRoute::Portal::bound;
    portal.handsFree = true;
    for (const Language& language : languages) {
        test::ScopedLocale locale{language.locale};
        AppHarness h;
        // The permission is in place before the dictation key is refreshed, so the refresh runs
        // with it.
        h.permissions.listenEvents = true;
        h.app().refreshDictationKey();
        // Both routes share one harness, but each gets a view of its own, built after the route is
        // set.
        for (const auto& [route, name] : {std::pair{command, "command"}, std::pair{portal, "portal"}}) {
            h.app().keyRoute = route;  // as the entry sets it before any window opens
            ui::SettingsView view(h.app());
            view.select(ui::SettingsTab::shortcuts);
            // Taller than the 640 used for the other settings pictures, to give this page more
            // room.
            const QImage image = test::picture(view, test::Appearance::light, QSize(720, 900));
            const QString file = QStringLiteral("settings-shortcuts-%1-%2.png")
                                     .arg(QString::fromUtf8(name), QString::fromUtf8(language.suffix));
            ASSERT_TRUE(image.save(test::artifactPath(file))) << file.toStdString();
            EXPECT_EQ(view.page(ui::SettingsTab::shortcuts)->width(), 560);
        }
    }
}

// The empty dictionary: the symbol and both lines of the hint lie inside the rows' viewport,
// under the column header, centred, none of them cut at a side; in both languages and themes.
TEST(SettingsPictures, TheEmptyDictionary) {
    test::qtApplication();
    for (const Language& language : languages) {
        test::ScopedLocale locale{language.locale};
        AppHarness h;
        ui::SettingsView view(h.app());
        view.select(ui::SettingsTab::dictionary);
        for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
            // The window is shown and its events are processed before drawing, so the geometry
            // read below is the settled one.
            const QImage image = test::shownPicture(view, appearance, QSize(720, 640));
            const QString name = QStringLiteral("settings-dictionary-empty-%1%2.png")
                                     .arg(QString::fromUtf8(language.suffix),
                                          appearance == test::Appearance::dark ? "-dark" : "");
            ASSERT_TRUE(image.save(test::artifactPath(name))) << name.toStdString();
            auto* page = view.dictionary();
            auto* empty = page->emptyState();
            ASSERT_TRUE(empty->isVisibleTo(page));
            QWidget* viewport = page->table()->viewport();
            EXPECT_EQ(empty->parentWidget(), viewport);
            // The hint is a child of the viewport, so its geometry and the viewport's rect are in
            // the same coordinates and must match exactly.
            EXPECT_EQ(empty->geometry(), viewport->rect());
            // The parts are laid out for the hint's own size, which is why they can be compared
            // with 0 and its width.
            const auto parts = empty->layoutIn(QSizeF(empty->size()));
            for (const QRectF& part : {parts.symbol, parts.title, parts.message}) {
                EXPECT_GE(part.left(), 0) << name.toStdString();
                EXPECT_LE(part.right(), empty->width()) << name.toStdString();
                EXPECT_GE(part.top(), 0) << name.toStdString();
                // The tolerance of one pixel allows for rounding: in a width of 501 the middle is
                // at 250.5, where no whole pixel lies.
                EXPECT_NEAR(part.center().x(), empty->width() / 2.0, 1) << name.toStdString();
            }
            // the header is above the viewport: the symbol is below its bottom
            const int headerBottom =
                page->table()->horizontalHeader()->mapTo(page, QPoint(0, page->table()->horizontalHeader()->height())).y();
            // Header and hint have different parents, so both heights are mapped to the page
            // before they are compared.
            EXPECT_GT(empty->mapTo(page, parts.symbol.topLeft().toPoint()).y(), headerBottom);
        }
    }
}

// A dictation that starts and ends while the models page and the setup's download step are open:
// the note comes and goes, and nothing else on the page moves.
TEST(SettingsPictures, ADictationWhileTheModelsPageAndTheSetupAreOpen) {
    test::qtApplication();
    for (const Language& language : languages) {
        test::ScopedLocale locale{language.locale};
        AppHarness h;
        h.app().downloads.load();
        // Set before the setup view is built, so it opens on the download step.
        h.app().setupStep = 4;
        ui::SettingsView settings(h.app());
        settings.select(ui::SettingsTab::models);
        ui::OnboardingView setup(h.app());
        h.loop.advance(runtime::seconds(1));
        auto* models = settings.models();
        // Collects five rectangles in a fixed order: both models' cards, each from the settings
        // page and from the setup, then the setup button. Comparing two such lists finds a move or
        // a change of size in any of them.
        const auto places = [&] {
            std::vector<QRect> out;
            for (const ModelID id : {ModelID::whisper, ModelID::qwen}) {
                out.push_back(QRect(models->card(id)->mapTo(models, QPoint()), models->card(id)->size()));
                out.push_back(QRect(setup.card(id)->mapTo(&setup, QPoint()), setup.card(id)->size()));
            }
            out.push_back(QRect(setup.primaryButton()->mapTo(&setup, QPoint()), setup.primaryButton()->size()));
            return out;
        };
        for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
            const QString dark = appearance == test::Appearance::dark ? "-dark" : "";
            const QString suffix = QString::fromUtf8(language.suffix) + dark;
            // The pass before this one ends while recording. Without going back to idle, the dark
            // pass would take its reference places during a dictation and compare two equal
            // states.
            h.app().phase = CapturePhase::idle();
            // The picture is thrown away; the call is made to lay the window out in this
            // appearance, so that the places are measured on settled geometry.
            test::shownPicture(settings, appearance, QSize(720, 640));
            setup.adjustSize();
            test::shownPicture(setup, appearance, setup.size());
            const auto idle = places();
            const QSize setupSize = setup.size();

            h.app().phase = CapturePhase::recording();
            const QImage page = test::shownPicture(settings, appearance, QSize(720, 640));
            ASSERT_TRUE(page.save(test::artifactPath("settings-models-dictating-" + suffix + ".png")));
            // Lets the setup take a new size if the dictation made it ask for one. Without this
            // call the window would keep its old size and the size check below could not fail.
            setup.adjustSize();
            const QImage step = test::shownPicture(setup, appearance, setup.size());
            ASSERT_TRUE(step.save(test::artifactPath("setup-4-dictating-" + suffix + ".png")));
            EXPECT_TRUE(models->guardNotice()->isVisible());
            EXPECT_FALSE(setup.primaryButton()->isEnabled());
            EXPECT_EQ(places(), idle) << suffix.toStdString();
            EXPECT_EQ(setup.size(), setupSize);
        }
        h.app().phase = CapturePhase::idle();
        h.loop.runUntilIdle();  // the size queries the models page started as it showed
    }
}
