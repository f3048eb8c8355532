// Where the capsule cannot float, the tray window stands in for it: it says once why (in the
// user's language), shows the live text while a dictation runs and the offered result with its
// Copy button; and the setup tells GNOME users which extension adds tray icons. Pictures:
// build/artifacts/tray-standin-*.png.

#include <gtest/gtest.h>

#include <QPushButton>

#include <filesystem>

#include "platform/fake/FakePointerEvents.hpp"
#include "platform/fake/FakeSyntheticEvents.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/Artifacts.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "ui/Theme.hpp"
#include "windows/CapsuleStandIn.hpp"
#include "windows/MenuBarLabel.hpp"
#include "windows/OnboardingView.hpp"
#include "windows/PageText.hpp"

using namespace lark;
using lark::test::AppHarness;

namespace {

// The application must exist before a test creates a widget, and the theme is installed before any
// window is drawn, so the saved pictures have its look.
struct CapsuleStandInTest : ::testing::Test {
    CapsuleStandInTest() {
        test::qtApplication();
        ui::Theme::install();
    }
    // Renders the widget into an image without a screenshot; a picture that cannot be written
    // fails the test.
    void save(QWidget& w, const std::string& name) {
        EXPECT_TRUE(w.grab().save(QString::fromStdString(test::artifact(name).string())));
    }
};

TEST_F(CapsuleStandInTest, HiddenWhileTheCapsuleFloats) {
    AppHarness h;
    runtime::Observable<std::optional<ui::CapsuleAbsence>> absence;
    ui::MenuBarWindow window(h.app());
    window.capsuleStandIn().follow(absence);
    h.app().phase = CapturePhase::recording();
    h.app().livePreview = "Hello";
    window.showUnder(QRect());
    EXPECT_FALSE(window.capsuleStandIn().isVisible());
    // the stand-in takes no room: the window is the palette, as high as its list
    EXPECT_EQ(window.size(), window.palette().size());
    EXPECT_EQ(window.width(), ui::CommandPaletteView::frameSize(ui::PaletteContext::menuBar).width());
    window.hide();
}

// Plays two starts of the app over one harness. The first window shows the notice and is hidden,
// which counts as told; the second is built on the same app and must keep quiet about that reason,
// but speak up for a new one.
TEST_F(CapsuleStandInTest, TellsWhyOnceAndShowsTheLiveTextAndTheOffer) {
    AppHarness h;
    runtime::Observable<std::optional<ui::CapsuleAbsence>> absence;
    const QSize palette = ui::CommandPaletteView::frameSize(ui::PaletteContext::menuBar);
    {
        fake::FakePointerEvents pointerEvents;
        fake::FakeSyntheticEvents events;
        ui::OverlayPanel overlay(h.loop, h.loop, pointerEvents, events);
        ui::MenuBarWindow window(h.app());
        ui::CapsuleStandIn& standIn = window.capsuleStandIn();
        // Here the reason comes from a real overlay panel, while the second window below follows a
        // bare observable.
        window.followCapsule(overlay);
        overlay.setAbsent(ui::CapsuleAbsence::gnome);
        window.showUnder(QRect());
        EXPECT_TRUE(standIn.isVisible());
        EXPECT_TRUE(standIn.noticeShown());
        // The notice takes room of its own, so the window grows beyond the bare palette.
        EXPECT_GT(window.height(), palette.height());
        EXPECT_EQ(standIn.findChild<QLabel*>("capsuleStandIn.notice")->text(),
                  ui::CapsuleStandIn::noticeText(ui::CapsuleAbsence::gnome));
        EXPECT_TRUE(standIn.liveText().isEmpty()) << "no live text while idle";

        h.app().phase = CapturePhase::recording();
        h.app().livePreview = "Hello from a desktop without an overlay";
        EXPECT_EQ(standIn.liveText(), "Hello from a desktop without an overlay");
        EXPECT_FALSE(standIn.copyButton()->isVisible());
        save(window, "tray-standin-live.png");

        h.app().phase = CapturePhase::idle();
        // With the phase back at idle the live text gives way to the offer, which appears in the
        // same place and brings the Copy button.
        h.app().offerCopy("Offered for copying");
        EXPECT_EQ(standIn.liveText(), "Offered for copying");
        ASSERT_TRUE(standIn.copyButton()->isVisible());
        EXPECT_EQ(standIn.copyButton()->text(), "Copy");
        // The click is confirmed in the app's state, and the button's text follows at once,
        // without a turn of the loop.
        standIn.copyButton()->click();
        EXPECT_TRUE(h.app().pendingCopyConfirmed.get());
        EXPECT_EQ(standIn.copyButton()->text(), "Copied");
        save(window, "tray-standin-offer.png");

        // Put away after it showed the notice: told.
        window.hide();
        // Lets work queued by the hiding finish before the notice is checked.
        h.loop.runUntilIdle();
        EXPECT_FALSE(standIn.noticeShown());
    }
    // A later start tells no more (for this reason), but the stand-in keeps its live text.
    ui::MenuBarWindow window(h.app());
    window.capsuleStandIn().follow(absence);
    absence = ui::CapsuleAbsence::gnome;
    // The offer was made to the app, not to the first window, so it is cleared before the live
    // text is checked.
    h.app().dismissPendingCopy();
    h.app().phase = CapturePhase::recording();
    h.app().livePreview = "Again";
    window.showUnder(QRect());
    EXPECT_FALSE(window.capsuleStandIn().noticeShown());
    EXPECT_EQ(window.capsuleStandIn().liveText(), "Again");
    // Another reason is told again.
    absence = ui::CapsuleAbsence::hostFailed;
    // The window is still open: the new reason shows without another showUnder().
    EXPECT_TRUE(window.capsuleStandIn().noticeShown());
    window.hide();
}

TEST_F(CapsuleStandInTest, TheNoticesSpeakTheUsersLanguage) {
    for (const auto reason :
         {ui::CapsuleAbsence::gnome, ui::CapsuleAbsence::noOverlay, ui::CapsuleAbsence::hostFailed}) {
        // Both texts are fetched inside their locale's scope, since noticeText() is asked anew for
        // each language; the checks can then run outside it.
        QString english, german;
        {
            test::ScopedLocale locale("en_US.UTF-8");
            english = ui::CapsuleStandIn::noticeText(reason);
        }
        {
            test::ScopedLocale locale("de_DE.UTF-8");
            german = ui::CapsuleStandIn::noticeText(reason);
        }
        EXPECT_TRUE(english.contains("live text")) << english.toStdString();
        EXPECT_TRUE(german.contains("Live-Text")) << german.toStdString();
    }
    test::ScopedLocale locale("de_DE.UTF-8");
    EXPECT_TRUE(ui::CapsuleStandIn::noticeText(ui::CapsuleAbsence::gnome).startsWith("GNOME hält"));
}

// The note starts hidden and needs both a text and the welcome step: moving setupStep to 1 hides
// it again though the text stays set.
TEST_F(CapsuleStandInTest, SetupNamesTheTrayExtensionOnGnome) {
    AppHarness h;
    ui::OnboardingView view(h.app());
    EXPECT_TRUE(view.desktopNote()->isHidden());
    view.setDesktopNote(ui::OnboardingView::gnomeTrayNote());
    view.show();
    EXPECT_TRUE(view.desktopNote()->isVisible());
    EXPECT_TRUE(view.desktopNote()->text().contains("AppIndicator and KStatusNotifierItem Support"));
    EXPECT_TRUE(view.desktopNote()->text().contains("gnome-shell-extension-appindicator"));
    save(view, "tray-standin-setup-note.png");
    // Only on the welcome step.
    h.app().setupStep = 1;
    EXPECT_FALSE(view.desktopNote()->isVisible());
    view.hide();
    h.loop.runUntilIdle();
}

}  // namespace
