// The capsule on another program's surface (Wayland): the panel's own window never shows; the
// view's frames go to the surface only when it has taken the previous one, with the Copy button
// as the only input area; the surface's clicks reach the button; a surface that ends leaves the
// capsule absent for good, and an absent capsule shows nothing. The first frame is saved as
// build/artifacts/capsule-surface.png.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/Artifacts.hpp"
#include "tests/ui/CapsuleHarness.hpp"
#include "ui/RecordingOverlay.hpp"

namespace lark::ui {
namespace {

// A surface that records what it is given and takes each frame when told to.
class FakeCapsuleSurface final : public CapsuleSurface {
public:
    void open(QSize size, int bottomMargin) override {
        opens.push_back({size, bottomMargin});
        if (image.size() != size) image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    }
    bool canPresent() const override { return !image.isNull() && !pending; }
    QImage& canvas() override { return image; }
    void present(const QRect& input) override {
        frames.push_back(image.copy());
        inputs.push_back(input);
        pending = !takesAtOnce;
    }
    void withdraw() override { ++withdrawals; }

    std::vector<std::pair<QSize, int>> opens;
    std::vector<QImage> frames;
    std::vector<QRect> inputs;
    int withdrawals = 0;
    bool pending = false;
    bool takesAtOnce = true;
    QImage image;
};

struct SurfaceFixture : test::CapsuleHarness {
    SurfaceFixture() : CapsuleHarness({{{0, 0, 1280, 800}, {0, 0, 1280, 800}, {}, {}, 0, false}}) {
        auto owned = std::make_unique<FakeCapsuleSurface>();
        surface = owned.get();
        panel->useSurface(std::move(owned));
    }
    // The capsule shown and its animations over.
    void showSettled() {
        panel->show();
        for (int i = 0; i < 60; ++i) {
            after(1.0 / 60);
            panel->presentFrame();
        }
    }
    bool panelWindowShown() const { return panel->panel() && panel->panel()->isVisible(); }

    FakeCapsuleSurface* surface = nullptr;
};

TEST(CapsuleSurface, FramesGoToTheSurfaceAndNeverToThePanelWindow) {
    SurfaceFixture f;
    f.app().phase = CapturePhase::recording();
    f.app().livePreview = "Hello from the surface";
    f.showSettled();
    ASSERT_EQ(f.surface->opens.size(), 1u);
    EXPECT_EQ(f.surface->opens[0], std::make_pair(QSize(680, 560), 0));
    EXPECT_TRUE(f.panel->surfaceShown());
    EXPECT_FALSE(f.panelWindowShown());
    ASSERT_FALSE(f.surface->frames.empty());

    const QImage frame = f.surface->frames.back();
    EXPECT_TRUE(frame.save(QString::fromStdString(lark::test::artifact("capsule-surface.png").string())));
    // The capsule is painted where the view draws it, the rest is transparent; nothing takes
    // clicks while listening.
    const QRectF shape = f.panel->view()->shapeFrame();
    EXPECT_GT(frame.pixelColor(shape.center().toPoint()).alpha(), 150);  // glass
    EXPECT_EQ(frame.pixelColor(4, 4).alpha(), 0);
    EXPECT_EQ(shape.bottom(), 560 - RecordingOverlay::bottomPadding);
    EXPECT_TRUE(f.surface->inputs.back().isEmpty());

    // Hidden: the surface is withdrawn once the collapse is over, and no more frames go.
    f.panel->hide();
    f.after(OverlayPanel::orderOutDelay + 0.01);
    EXPECT_EQ(f.surface->withdrawals, 1);
    EXPECT_FALSE(f.panel->surfaceShown());
    const auto count = f.surface->frames.size();
    f.panel->presentFrame();
    EXPECT_EQ(f.surface->frames.size(), count);
}

TEST(CapsuleSurface, AFrameWaitsUntilTheSurfaceHasTakenThePreviousOne) {
    SurfaceFixture f;
    f.surface->takesAtOnce = false;
    f.app().phase = CapturePhase::recording();
    f.panel->show();
    EXPECT_EQ(f.surface->frames.size(), 1u);
    f.panel->presentFrame();
    f.panel->presentFrame();
    EXPECT_EQ(f.surface->frames.size(), 1u);
    f.surface->pending = false;
    f.panel->presentFrame();
    EXPECT_EQ(f.surface->frames.size(), 2u);
}

TEST(CapsuleSurface, OnlyTheCopyButtonTakesClicks) {
    SurfaceFixture f;
    f.app().offerCopy("Offered for copying");
    f.showSettled();
    const QRectF button = f.panel->view()->copyButtonFrame();
    ASSERT_FALSE(button.isEmpty());
    EXPECT_EQ(f.surface->inputs.back(), button.toAlignedRect());
    EXPECT_FALSE(f.panelWindowShown());
    EXPECT_FALSE(f.pointerEvents.created != 0) << "no pointer monitor on a surface";

    // A click the surface reports beside the button copies nothing; one on it copies.
    f.surface->clicked(button.topLeft().toPoint() - QPoint(40, 0));
    EXPECT_FALSE(f.app().pendingCopyConfirmed.get());
    f.surface->clicked(button.center().toPoint());
    EXPECT_TRUE(f.app().pendingCopyConfirmed.get());
}

TEST(CapsuleSurface, ASurfaceThatEndsLeavesTheCapsuleAbsentForGood) {
    for (const auto reason : {CapsuleAbsence::hostFailed, CapsuleAbsence::noOverlay}) {
        SurfaceFixture f;
        f.app().phase = CapturePhase::recording();
        f.showSettled();
        f.surface->ended(reason);
        f.h.loop.runUntilIdle();
        EXPECT_EQ(f.panel->absence.get(), reason);
        EXPECT_FALSE(f.panel->surfaceShown());
        f.panel->hide();
        f.after(1);
        const auto frames = f.surface->frames.size();
        f.panel->show();
        f.after(1);
        f.panel->presentFrame();
        EXPECT_EQ(f.surface->frames.size(), frames);
        EXPECT_EQ(f.surface->opens.size(), 1u);
        EXPECT_FALSE(f.panelWindowShown()) << "never the Qt window in its place";
    }
}

TEST(CapsuleSurface, AnAbsentCapsuleShowsNothingAndTracksNoClicks) {
    test::CapsuleHarness f({{{0, 0, 1280, 800}, {0, 0, 1280, 800}, {}, {}, 0, false}});
    f.panel->setAbsent(CapsuleAbsence::gnome);
    EXPECT_EQ(f.panel->absence.get(), CapsuleAbsence::gnome);
    f.app().offerCopy("Offered for copying");
    f.panel->show();
    f.after(1);
    EXPECT_FALSE(f.panel->panel() && f.panel->panel()->isVisible());
    EXPECT_FALSE(f.pointerEvents.created != 0);
}

}  // namespace
}  // namespace lark::ui
