// The tray icon follows the capture phase: it pulses while a dictation records, never with
// Reduce Motion, and a click of any button opens the palette under it, its whole list in view.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>

#include <utility>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/ui/KitPictures.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/CommandPaletteView.hpp"
#include "ui/PaletteRow.hpp"
#include "windows/MenuBarLabel.hpp"
#include "windows/Scenes.hpp"

using namespace lark;
using lark::test::AppHarness;

namespace {

struct MenuBarLabelTest : ::testing::Test {
    MenuBarLabelTest() { test::qtApplication(); }
    ~MenuBarLabelTest() override { ui::A11yPrefs::shared().reduceMotion = false; }
};

// The lowest opacity the icon reaches over two pulses.
double lowestOver(AppHarness& h, ui::MenuBarLabel& label) {
    double lowest = label.iconOpacity();
    for (int i = 0; i < 168; ++i) {  // 2.8 s in frames
        h.loop.advance(runtime::seconds(1.0 / 60));
        lowest = std::min(lowest, label.iconOpacity());
    }
    return lowest;
}

}  // namespace

TEST_F(MenuBarLabelTest, TheIconPulsesOnlyWhileRecording) {
    struct Case {
        const char* name;
        CapturePhase phase;
        bool reduceMotion;
        bool pulses;
    };
    const std::vector<Case> cases{
        {"idle", CapturePhase::idle(), false, false},
        {"recording", CapturePhase::recording(), false, true},
        {"hands-free", CapturePhase::handsFree(), false, true},
        {"transcribing", CapturePhase::working("Transcribing…"), false, false},
        {"rewriting", CapturePhase::working("Rewriting"), false, false},
        {"recording with Reduce Motion", CapturePhase::recording(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        ui::A11yPrefs::shared().reduceMotion = c.reduceMotion;
        ui::Scenes scenes;
        ui::MenuBarWindow window(h.app());
        ui::MenuBarLabel label(h.app(), scenes, window);
        EXPECT_EQ(label.iconOpacity(), 1);
        h.app().phase = c.phase;
        EXPECT_EQ(label.isRecording(), c.phase.is(CapturePhase::Case::recording) ||
                                           c.phase.is(CapturePhase::Case::handsFree));
        const double lowest = lowestOver(h, label);
        if (c.pulses) {
            EXPECT_NEAR(lowest, ui::MenuBarLabel::pulseLow, 0.03);
        } else {
            EXPECT_EQ(lowest, 1);
        }
        // Leaving the recording phases brings it back to full opacity at once.
        h.app().phase = CapturePhase::working("Transcribing…");
        EXPECT_EQ(label.iconOpacity(), 1);
        EXPECT_EQ(lowestOver(h, label), 1);
    }
}

TEST_F(MenuBarLabelTest, TurningOnReduceMotionStopsARunningPulse) {
    AppHarness h;
    ui::Scenes scenes;
    ui::MenuBarWindow window(h.app());
    ui::MenuBarLabel label(h.app(), scenes, window);
    h.app().phase = CapturePhase::handsFree();
    h.loop.advance(runtime::seconds(0.5));
    EXPECT_LT(label.iconOpacity(), 1);
    ui::A11yPrefs::shared().reduceMotion = true;
    EXPECT_EQ(label.iconOpacity(), 1);
    EXPECT_EQ(lowestOver(h, label), 1);
}

TEST_F(MenuBarLabelTest, EveryTrayButtonOpensThePaletteUnderTheIcon) {
    AppHarness h;
    ui::Scenes scenes;
    ui::MenuBarWindow window(h.app());
    ui::MenuBarLabel label(h.app(), scenes, window);
    for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick,
                        QSystemTrayIcon::DoubleClick, QSystemTrayIcon::Trigger}) {
        window.hide();
        Q_EMIT label.trayIcon().activated(reason);
        EXPECT_TRUE(window.isVisible()) << reason;
    }
    // A second right click leaves it open; a second left click puts it away.
    Q_EMIT label.trayIcon().activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(window.isVisible());
    Q_EMIT label.trayIcon().activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window.isVisible());
    // Escape in its palette closes it.
    window.showUnder(QRect());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    window.palette().handleKeyDown(escape);
    EXPECT_FALSE(window.isVisible());
    h.loop.runUntilIdle();
}

// Opened under the icon, the tray window is as high as its list: every row of the catalogue is in
// view without scrolling, down to Quit, in both languages and themes, and it stays on the screen.
TEST_F(MenuBarLabelTest, TheTrayWindowShowsItsWholeListWhenItOpens) {
    for (const auto& [locale, suffix] : {std::pair{"en_US.UTF-8", "en"}, std::pair{"de_DE.UTF-8", "de"}}) {
        test::ScopedLocale language(locale);
        AppHarness h([](AppHarness&) { AppHarness::writeSettings({{"setupCompleted", true}}); });
        h.app().needsSetup = false;
        ui::MenuBarWindow window(h.app());
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        const QRect area = screen->availableGeometry();
        const QRect icon(area.right() - 40, area.top(), 24, 24);  // a tray at the top right
        for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
            window.hide();
            window.showUnder(icon);
            ASSERT_TRUE(window.isVisible());
            EXPECT_EQ(window.width(), 420);
            EXPECT_GE(window.height(), 460);
            EXPECT_TRUE(area.contains(window.geometry())) << "off the screen";
            const QImage image = test::picture(window, appearance, window.size());
            const QString name = QStringLiteral("window-tray-%1%2.png")
                                     .arg(QString::fromUtf8(suffix),
                                          appearance == test::Appearance::dark ? "-dark" : "");
            ASSERT_TRUE(image.save(test::artifactPath(name))) << name.toStdString();
            auto& palette = window.palette();
            auto* viewport = palette.findChild<QScrollArea*>()->viewport();
            for (const char* id : {"dictate", "rewrite", "meeting", "files", "history", "settings", "quit"}) {
                QWidget* row = palette.row(id);
                ASSERT_NE(row, nullptr) << id;
                const QRect place(row->mapTo(viewport, QPoint()), row->size());
                EXPECT_TRUE(viewport->rect().contains(place)) << id << " is cut off (" << suffix << ")";
            }
        }
    }
}
