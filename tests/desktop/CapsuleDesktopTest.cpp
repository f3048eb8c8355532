// The recording capsule on a real X display: the panel never takes the keyboard from the field
// being dictated into, clicks pass through it, and while a result is offered for copying a click
// outside the capsule closes the offer and still reaches the GTK window beneath — heard through
// the XInput2 pointer monitor, or caught by the panel and sent on with XTest.
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/X11PointerEvents.hpp"
#include "platform/linux/XTestSyntheticEvents.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/FieldsApp.hpp"
#include "tests/support/QtApp.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/OverlayPanel.hpp"
#include "ui/RecordingOverlay.hpp"
#include "ui/Theme.hpp"

// X11 after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace lark {
namespace {

using namespace std::chrono_literals;

std::filesystem::path artifact(const std::string& name) {
    std::error_code ec;
    auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "artifacts";
    std::filesystem::create_directories(folder, ec);
    return folder / name;
}

// What a user does with the pointer, on a connection of the test's own.
class Pointer {
public:
    Pointer() : d_(XOpenDisplay(nullptr)) {}
    ~Pointer() {
        if (d_) XCloseDisplay(d_);
    }
    bool connected() const { return d_ != nullptr; }
    void moveTo(QPoint at) {
        XTestFakeMotionEvent(d_, -1, at.x(), at.y(), CurrentTime);
        XSync(d_, False);
    }
    void click(QPoint at, unsigned int button = 1) {
        XTestFakeMotionEvent(d_, -1, at.x(), at.y(), CurrentTime);
        XTestFakeButtonEvent(d_, button, True, CurrentTime);
        XTestFakeButtonEvent(d_, button, False, CurrentTime);
        XSync(d_, False);
    }
    // The window that has the keyboard focus.
    unsigned long focus() {
        Window w = None;
        int revert = 0;
        XGetInputFocus(d_, &w, &revert);
        return w;
    }

private:
    Display* d_;
};

class CapsuleDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the desktop services are not running";
        test::qtApplication(test::QtDisplay::desktop);
        ui::Theme::install();
        target_ = new test::FieldsApp(LARK_TEXT_FIELDS_APP, {"--cover"});
        ASSERT_TRUE(target_->waitReady(10s))
            << "the GTK window did not come up";
    }
    static void TearDownTestSuite() {
        delete target_;
        target_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(pointer_.connected());
        pointer_.moveTo({20, 780});
        pump([] { return false; }, 100ms);
        target_->forget();  // what came before this test
        focused_ = pointer_.focus();
    }
    void TearDown() override {
        h.overlay.forwardTo = nullptr;
        panel_.reset();
        pump([] { return false; }, 100ms);
    }

    // The capsule's panel on this display; `compositing` as the panel is to believe.
    void makePanel(std::optional<bool> compositing = std::nullopt) {
        ui::OverlayDesktop desktop = ui::OverlayDesktop::qt();
        if (compositing) desktop.compositing = [c = *compositing] { return c; };
        panel_.emplace(h.loop, h.loop, pointerEvents_, events_, desktop);
        panel_->attach(h.app());
        h.overlay.forwardTo = &*panel_;
    }

    // Runs Qt's loop and the model's (virtual) clock until `done` holds.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        return test::runQtUntil([&] {
            h.loop.advance(runtime::seconds(0.01));
            return done();
        }, limit);
    }
    // Lets a second of the model's time pass (the capsule's animations settle).
    void settle() {
        const auto until = h.loop.elapsed() + runtime::seconds(1);
        pump([&] { return h.loop.elapsed() >= until; });
    }
    bool seen(const std::string& line) const { return target_->seen(line); }
    bool received(const std::string& line) {
        return pump([&] { return seen(line); }, 3s);
    }
    static std::string press(unsigned int button, QPoint at) {
        return "press " + std::to_string(button) + " " + std::to_string(at.x()) + " " +
               std::to_string(at.y());
    }
    QRect capsule() {
        const QRectF frame = panel_->view()->shapeFrame();
        return QRectF(panel_->view()->mapToGlobal(frame.topLeft()), frame.size()).toRect();
    }
    bool offered() { return h.app().pendingCopyText.get().has_value(); }
    // The offer shown, its frame reported and the pointer over the capsule (the panel takes it).
    void offerWithPointerInside() {
        h.app().offerCopy("Offered for copying");
        ASSERT_TRUE(pump([&] { return panel_->panel()->hasCapsuleFrame(); }));
        pointer_.moveTo(capsule().center());
        ASSERT_TRUE(pump([&] { return !panel_->panel()->ignoresMouseEvents(); }))
            << "the pointer monitor did not report the motion";
    }

    static inline test::FieldsApp* target_ = nullptr;
    test::AppHarness h;
    linux_::X11PointerEvents pointerEvents_;
    linux_::XTestSyntheticEvents events_;
    std::optional<ui::OverlayPanel> panel_;
    Pointer pointer_;
    unsigned long focused_ = 0;
};

TEST_F(CapsuleDesktop, ShowsWithoutTakingTheFocusAndLetsClicksThrough) {
    makePanel();
    h.app().phase = CapturePhase::recording();
    h.app().level = 0.5f;
    panel_->show();
    ASSERT_TRUE(pump([&] { return panel_->panel()->isVisible() && panel_->placement().expanded.get(); }));
    settle();  // the capsule grows in
    EXPECT_FALSE(panel_->panel()->isActiveWindow());
    EXPECT_EQ(pointer_.focus(), focused_);

    // No compositing manager runs here: the window is cut to the capsule, so the rest of the panel
    // shows the window beneath, not black.
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    screen.save(QString::fromStdString(artifact("capsule-desktop.png").string()));
    const QRect panelFrame = panel_->panel()->geometry();
    const QRect shape = capsule();
    const QColor beside = screen.pixelColor(panelFrame.left() + 4, panelFrame.bottom() - 4);
    const QColor far = screen.pixelColor(4, panelFrame.bottom() - 4);
    EXPECT_EQ(beside, far) << "the panel's transparent area is drawn";
    EXPECT_NE(screen.pixelColor(shape.center()), far) << "the capsule is not drawn";

    // A click on the capsule itself goes through to the window beneath.
    pointer_.click(shape.center());
    EXPECT_TRUE(received(press(1, shape.center())));
    EXPECT_FALSE(seen("focus-out"));
    // The window manager may move the focus to the clicked window's frame or toplevel, but never
    // to the capsule.
    EXPECT_NE(pointer_.focus(), static_cast<unsigned long>(panel_->panel()->winId()));
}

TEST_F(CapsuleDesktop, ClickOutsideDismissesTheOfferAndReachesTheWindowBeneath) {
    makePanel();
    offerWithPointerInside();
    // The middle button is no dismissal; it reaches the window as it is.
    const QPoint outside(200, 400);
    pointer_.click(outside, 2);
    EXPECT_TRUE(received(press(2, outside)));
    EXPECT_TRUE(offered());

    pointer_.click(outside, 1);
    EXPECT_TRUE(received(press(1, outside)));
    EXPECT_TRUE(pump([&] { return !offered(); })) << "the click outside did not close the offer";
    EXPECT_EQ(pointer_.focus(), focused_);
}

TEST_F(CapsuleDesktop, CopyButtonTakesTheClick) {
    makePanel();
    offerWithPointerInside();
    const QPointF button = panel_->view()->copyButtonFrame().center();
    const QPoint at = panel_->view()->mapToGlobal(button).toPoint();
    pointer_.moveTo(at);
    pump([] { return false; }, 100ms);
    pointer_.click(at);
    EXPECT_TRUE(pump([&] { return h.app().pendingCopyConfirmed.get(); }));
    pump([] { return false; }, 200ms);
    EXPECT_FALSE(seen(press(1, at)));
}

TEST_F(CapsuleDesktop, PressCaughtByThePanelIsSentOnToTheWindowBeneath) {
    // The whole panel is a window here (as with a compositing manager): the press outside the
    // capsule lands on the panel while it still takes the pointer.
    makePanel(true);
    offerWithPointerInside();
    const QRect panelFrame = panel_->panel()->geometry();
    const QPoint outside(panelFrame.left() + 40, panelFrame.top() + 40);
    pointer_.click(outside);  // motion, press and release at once: the panel has no time to change
    EXPECT_TRUE(pump([&] { return !offered(); }));
    EXPECT_TRUE(received(press(1, outside))) << "the caught press was not sent on";
}

}  // namespace
}  // namespace lark
