// The recording capsule on a layer-shell compositor (the headless sway session): our host program
// shows the frames the capsule view paints on an overlay layer surface at the bottom centre of
// the output, a native GTK field keeps the keyboard focus while it shows and updates, a click on
// the Copy button reaches the application while clicks elsewhere pass through, and the host ends
// when the application closes its socket.
#include <QImage>
#include <QProcess>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/FakePointerEvents.hpp"
#include "platform/fake/FakeSyntheticEvents.hpp"
#include "platform/linux/LayerShellCapsule.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/FieldsApp.hpp"
#include "tests/support/Artifacts.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/wayland/capsule/VirtualPointer.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/OverlayPanel.hpp"
#include "ui/RecordingOverlay.hpp"
#include "ui/Theme.hpp"

namespace lark {
namespace {

using namespace std::chrono_literals;

constexpr QSize output(1280, 800);  // the session's output

// The output as the compositor shows it now.
QImage screenshot(const std::string& name) {
    const auto file = test::artifact(name);
    QProcess grim;
    grim.start("grim", {QString::fromStdString(file.string())});
    if (!grim.waitForFinished(10000) || grim.exitCode() != 0) return {};
    return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
}

// Whether the text fields' entry has the keyboard focus, as the accessibility bus reports it.
bool entryFocused(const test::FieldsApp& app) {
    QProcess probe;
    probe.start(LARK_FOCUS_PROBE, {QString::number(app.pid()), "entry"});
    return probe.waitForFinished(10000) && probe.readAllStandardOutput().trimmed() == "focused";
}

class CapsuleLayerShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "the Wayland session is not running";
        test::qtApplication();  // the views paint off screen; the host is the Wayland client
        ui::Theme::install();
        // The seat gets its pointer before any client binds it.
        pointer_ = new test::VirtualPointer(output);
        ASSERT_TRUE(pointer_->connected()) << "no virtual pointer on this compositor";
        pointer_->moveTo({20, 20});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GDK_BACKEND", "wayland");
        target_ = new test::FieldsApp(LARK_TEXT_FIELDS_APP, {"--cover"}, env);
        ASSERT_TRUE(target_->waitReady(10s))
            << "the GTK window did not come up";
        ASSERT_TRUE(test::runQtUntil([] { return entryFocused(*target_); }, 10s)) << "the GTK entry never got the focus";
    }
    static void TearDownTestSuite() {
        delete target_;
        target_ = nullptr;
        delete pointer_;
        pointer_ = nullptr;
    }

    void SetUp() override {
        ui::A11yPrefs::shared().reduceMotion = false;
        ui::A11yPrefs::shared().reduceTransparency = false;
        ui::OverlayDesktop desktop = ui::OverlayDesktop::qt();
        const QRectF screen(QPointF(0, 0), QSizeF(output));
        desktop.screens = [screen] { return std::vector<ui::ScreenInfo>{{screen, screen, {}, {}, 0, false}}; };
        desktop.mainScreen = [] { return std::optional<std::size_t>(0); };
        desktop.pointer = [] { return QPointF(20, 20); };
        desktop.compositing = [] { return true; };
        panel_.emplace(h.loop, h.loop, pointerEvents_, events_, desktop);
        auto surface = std::make_unique<linux_::LayerShellCapsule>(LARK_CAPSULE_HOST);
        surface_ = surface.get();
        surface_->drawn = [this](const linux_::LayerShellCapsule::Drawn& d) { drawn_ = d; };
        panel_->useSurface(std::move(surface));
        panel_->attach(h.app());
        h.overlay.forwardTo = &*panel_;
        target_->forget();
    }
    void TearDown() override {
        h.overlay.forwardTo = nullptr;
        panel_.reset();
    }

    // Runs Qt's loop and the model's (virtual) clock until `done` holds.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        return test::runQtUntil([&] {
            h.loop.advance(runtime::seconds(0.01));
            return done();
        }, limit);
    }
    // Lets a second of the model's time pass (the capsule's animations settle), then waits until
    // the latest frame is on the surface.
    bool settle() {
        const auto until = h.loop.elapsed() + runtime::seconds(1);
        pump([&] { return h.loop.elapsed() >= until; });
        return onScreen();
    }
    bool onScreen() {
        return pump([&] {
            return drawn_ && surface_->lastSerial() > 0 && drawn_->serial == surface_->lastSerial();
        });
    }
    bool seen(const std::string& line) const { return target_->seen(line); }
    // Where a point of the capsule view is on the output: the surface stands on the bottom edge,
    // centred.
    QPoint onOutput(QPointF inView) const {
        const QSize size = surface_->canvas().size();
        return QPoint((output.width() - size.width()) / 2, output.height() - size.height()) +
               inView.toPoint();
    }
    QRect capsuleOnOutput() const {
        const QRectF frame = panel_->view()->shapeFrame();
        return QRect(onOutput(frame.topLeft()), frame.size().toSize());
    }

    static inline test::FieldsApp* target_ = nullptr;
    static inline test::VirtualPointer* pointer_ = nullptr;
    test::AppHarness h;
    fake::FakePointerEvents pointerEvents_;
    fake::FakeSyntheticEvents events_;
    std::optional<ui::OverlayPanel> panel_;
    linux_::LayerShellCapsule* surface_ = nullptr;
    std::optional<linux_::LayerShellCapsule::Drawn> drawn_;
};

TEST_F(CapsuleLayerShell, ShowsOnAnOverlayLayerAtTheBottomCentreWithoutTakingTheFocus) {
    const QImage before = screenshot("wayland-capsule-before.png");
    ASSERT_FALSE(before.isNull()) << "grim took no screenshot";

    h.app().phase = CapturePhase::recording();
    h.app().level = 0.5f;
    h.app().livePreview = "Hello from the capsule";
    panel_->show();
    ASSERT_TRUE(settle()) << "the host drew no frame";
    EXPECT_TRUE(drawn_->layerSurface);
    EXPECT_EQ(drawn_->size, QSize(680, 560));
    EXPECT_FALSE(panel_->panel()->isVisible()) << "the Qt window must never show on Wayland";

    const QImage shown = screenshot("wayland-capsule-shown.png");
    const QRect capsule = capsuleOnOutput();
    ASSERT_TRUE(QRect(QPoint(), output).contains(capsule)) << capsule.x() << "," << capsule.y();
    EXPECT_NEAR(capsule.center().x(), output.width() / 2, 2);
    EXPECT_EQ(output.height() - (capsule.bottom() + 1), int(ui::RecordingOverlay::bottomPadding));
    // The capsule's pixels are on the output where the view paints them; beside them (inside the
    // surface's transparent area) and far away, the window beneath shows unchanged.
    EXPECT_NE(shown.pixelColor(capsule.center()), before.pixelColor(capsule.center()));
    EXPECT_NE(shown.pixelColor(capsule.left() + 30, capsule.center().y()),
              before.pixelColor(capsule.left() + 30, capsule.center().y()));
    const QPoint beside = onOutput({6, 6});
    EXPECT_EQ(shown.pixelColor(beside), before.pixelColor(beside));
    EXPECT_EQ(shown.pixelColor(20, 780), before.pixelColor(20, 780));
    // Compositor's word: no window of ours in its tree, and the field still has the focus.
    EXPECT_TRUE(entryFocused(*target_));
    EXPECT_FALSE(seen("focus-out"));

    // A new frame (the live text grows) reaches the screen, and the focus stays.
    h.app().livePreview = "Hello from the capsule, now with a second sentence to show";
    ASSERT_TRUE(settle());
    const QImage updated = screenshot("wayland-capsule-updated.png");
    EXPECT_NE(updated, shown);
    EXPECT_TRUE(entryFocused(*target_));
    EXPECT_FALSE(seen("focus-out"));

    // Hidden: the surface goes and the output is as before.
    panel_->hide();
    pump([&] { return h.loop.elapsed() > runtime::seconds(3); }, 3s);
    pump([] { return false; }, 300ms);
    const QImage after = screenshot("wayland-capsule-after.png");
    EXPECT_EQ(after.pixelColor(capsule.center()), before.pixelColor(capsule.center()));
    EXPECT_TRUE(entryFocused(*target_));
}

TEST_F(CapsuleLayerShell, CopyButtonTakesTheClickAndTheRestPassesThrough) {
    h.app().offerCopy("Offered for copying");
    ASSERT_TRUE(settle());
    screenshot("wayland-capsule-offer.png");
    const QRectF button = panel_->view()->copyButtonFrame();
    ASSERT_FALSE(button.isEmpty());

    // The capsule away from the button takes no click: it reaches the GTK window beneath.
    const QRect capsule = capsuleOnOutput();
    const QPoint text(capsule.left() + 24, capsule.center().y());
    pointer_->click(text);
    EXPECT_TRUE(pump([&] {
        const auto& lines = target_->lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("press 1 ", 0) == 0; });
    })) << "the click on the capsule did not pass through";
    EXPECT_FALSE(h.app().pendingCopyConfirmed.get());

    pointer_->click(onOutput(button.center()));
    EXPECT_TRUE(pump([&] { return h.app().pendingCopyConfirmed.get(); }))
        << "the click on Copy did not reach the application";
    EXPECT_TRUE(entryFocused(*target_));
    pointer_->moveTo({20, 20});
}

TEST_F(CapsuleLayerShell, HostEndsWhenTheApplicationClosesItsSocket) {
    linux_::LayerShellCapsule capsule(LARK_CAPSULE_HOST);
    std::optional<ui::CapsuleAbsence> ended;
    capsule.ended = [&](ui::CapsuleAbsence reason) { ended = reason; };
    capsule.open(QSize(200, 60), 0);
    ASSERT_TRUE(pump([&] { return capsule.hostReady(); })) << "the host never said it was ready";
    const pid_t host = capsule.hostProcess();
    ASSERT_GT(host, 0);
    capsule.close();
    EXPECT_EQ(capsule.hostProcess(), 0);
    ASSERT_TRUE(capsule.hostExit().has_value());
    EXPECT_TRUE(WIFEXITED(*capsule.hostExit())) << "the host had to be killed";
    EXPECT_EQ(kill(host, 0), -1) << "the host still runs";
    EXPECT_FALSE(ended.has_value());
}

TEST_F(CapsuleLayerShell, HostThatCannotStartOrEndsAtOnceEndsTheSurfaceOnce) {
    // no such program; a program that ends without a word
    for (const char* program : {"/nonexistent/larkscriber-capsule", "/bin/false"}) {
        SCOPED_TRACE(program);
        linux_::LayerShellCapsule capsule(program);
        int ends = 0;
        std::optional<ui::CapsuleAbsence> reason;
        capsule.ended = [&](ui::CapsuleAbsence r) {
            ++ends;
            reason = r;
        };
        capsule.open(QSize(200, 60), 0);
        pump([&] { return ends > 0; }, 3s);
        capsule.open(QSize(200, 60), 0);
        pump([] { return false; }, 100ms);
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(reason, ui::CapsuleAbsence::hostFailed);
        EXPECT_FALSE(capsule.canPresent());
        EXPECT_EQ(capsule.hostProcess(), 0);
    }
}

}  // namespace
}  // namespace lark
