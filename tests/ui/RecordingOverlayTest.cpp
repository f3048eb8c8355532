// The capsule view over a model on the virtual clock, drawn off screen: the rows and their sizes,
// the level meter, the Copy button, the frame report, Reduce Motion, the island; and a picture of
// each mode under build/artifacts/capsule-*.png.

#include <gtest/gtest.h>

#include <QImage>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <filesystem>

#include "tests/ui/CapsuleHarness.hpp"
#include "ui/IslandShape.hpp"
#include "ui/LiveTranscript.hpp"
#include "ui/RecordingOverlay.hpp"
#include "ui/Waveform.hpp"

namespace lark::ui {
namespace {

using runtime::seconds;
using Case = CapsuleMode::Case;

// Finds the folder through the running binary, not the working directory, so the pictures land
// beside the executable wherever the test is started. Errors only go to ec and nothing throws: if
// the link cannot be read, the path becomes a relative "artifacts", and a folder that cannot be
// made shows up later as a failed save.
std::filesystem::path artifact(const std::string& name) {
    std::error_code ec;
    auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "artifacts";
    std::filesystem::create_directories(folder, ec);
    return folder / name;
}

// Shares its two main rectangles with the notched screen, but both side areas are empty, so the
// tests on it get the floating capsule near the bottom instead of the island.
const ScreenInfo laptop{{0, 0, 1280, 800}, {0, 32, 1280, 768}, {}, {}, 0, false};
// A built-in screen with a camera housing 180 wide in a 32-point strip.
const ScreenInfo notched{{0, 0, 1280, 800}, {0, 32, 1280, 768}, QRectF(0, 0, 550, 32),
                         QRectF(730, 0, 550, 32), 0, true};

// Each test sets the model through app(), moves the virtual clock, then reads the view's layout.
// No real time passes, so the moments chosen inside an animation are exact.
struct Capsule : test::CapsuleHarness {
    explicit Capsule(ScreenInfo screen = laptop) : CapsuleHarness({screen}) {}
    // Long enough for the fades and morphs in these tests to end, but also longer than the 0.8 s
    // of "Inserted"; tests of that row advance by smaller steps.
    void settle() { h.loop.advance(seconds(1.5)); }
    // Set the model before calling this, so that the capsule opens in the wanted mode and does not
    // morph into it.
    void showSettled() {
        panel->show();
        settle();
    }
    // Dereferences without a check, so the panel must have made its view by then, through show()
    // or an offer.
    RecordingOverlay& view() { return *panel->view(); }

    // The capsule on a light backdrop, cut to its surroundings.
    QImage picture() {
        // The window is drawn into an image with its transparency kept, then laid over a gradient
        // so that the translucent parts of the capsule can be seen.
        QWidget& window = *panel->panel();
        const QImage shot = window.grab().toImage();
        // The new image starts with undefined pixels; the fill with the backdrop must cover all of
        // it before the shot is drawn.
        QImage out(shot.size(), QImage::Format_ARGB32_Premultiplied);
        QPainter p(&out);
        QLinearGradient backdrop(0, 0, out.width(), out.height());
        backdrop.setColorAt(0, QColor(120, 160, 210));
        backdrop.setColorAt(1, QColor(230, 200, 170));
        p.fillRect(out.rect(), backdrop);
        p.drawImage(0, 0, shot);
        p.end();
        // The margin below is 30 but the floating capsule stands only 16 above the panel's edge,
        // so the cut would reach 14 too far. Intersecting with the image avoids an empty strip
        // there.
        const QRect around = view().shapeFrame().toAlignedRect().adjusted(-40, -30, 40, 30);
        return out.copy(around.intersected(out.rect()));
    }
    // A picture that cannot be written fails the test but does not stop it, so the checks after it
    // still run.
    void save(const std::string& name) {
        EXPECT_TRUE(picture().save(QString::fromStdString(artifact(name).string())));
    }
};

TEST(RecordingOverlay, ListeningRowWithItsMeterStatusAndKeyCap) {
    Capsule c;
    c.app().phase = CapturePhase::recording();
    c.app().level = 0.4f;
    c.showSettled();
    const RecordingOverlay& v = c.view();
    EXPECT_EQ(v.shownMode(), CapsuleMode::listening());
    const CapsuleRow row = v.row(CapsuleMode::listening());
    EXPECT_EQ(row.size.height(), 44);
    EXPECT_EQ(row.dot.size(), QSizeF(8, 8));
    EXPECT_EQ(row.waveform.size(), QSizeF(52, 22));
    EXPECT_EQ(row.statusText, "Listening");
    // The width depends on the text in the cap, so only its lower limit is fixed: a short label
    // still gets a cap at least as wide as it is high.
    EXPECT_GE(row.keyCap.width(), 20);
    EXPECT_EQ(row.keyCap.height(), 20);
    // 18 + dot 8 + 10 + meter 52 + 10 + status + 10 + key cap + 18
    EXPECT_DOUBLE_EQ(row.size.width(), 18 + 8 + 10 + 52 + 10 + row.status.width() + 10 +
                                           row.keyCap.width() + 18);
    // The capsule is the row's size, 16 above the bottom of the panel, centred.
    const QRectF frame = v.shapeFrame();
    EXPECT_NEAR(frame.width(), row.size.width(), 0.01);
    EXPECT_NEAR(frame.height(), 44, 0.01);
    EXPECT_NEAR(frame.bottom(), c.panel->panel()->height() - 16, 0.01);
    EXPECT_NEAR(frame.center().x(), c.panel->panel()->width() / 2.0, 0.01);
    EXPECT_TRUE(v.dotPulsing());
    const auto bars = v.waveformHeights();
    // A bar rests at 4 when the level is zero, so anything above shows that the model's level
    // reached the meter.
    EXPECT_GT(bars[2], 4);
    EXPECT_EQ(v.accessibleName(), "Listening");
}

TEST(RecordingOverlay, LiveTextGrowsTheCapsule) {
    Capsule c;
    c.app().phase = CapturePhase::handsFree();
    c.app().level = 0.3f;
    c.showSettled();
    // Taken while there is no live text, as the height to compare the grown capsule with.
    const double before = c.view().shapeFrame().height();
    c.app().livePreview = std::string(
        "The typed text could not reach the field, so the capsule shows what was heard so far, "
        "growing line by line as the dictation goes on and on");
    c.settle();
    const CapsuleRow row = c.view().row(CapsuleMode::listening());
    ASSERT_TRUE(row.transcript);
    // The limit of 400 and the plain style belong to live text; the copy offer uses the same block
    // with prominent set.
    EXPECT_EQ(row.transcript->maxWidth, 400);
    EXPECT_FALSE(row.transcript->prominent);
    EXPECT_EQ(row.statusText, "Hands-free");
    EXPECT_GT(c.view().shapeFrame().height(), before + 18);
    // Holds only once the morph has ended, since the drawn shape runs towards the row's size over
    // time.
    EXPECT_NEAR(c.view().shapeFrame().height(), row.size.height(), 0.01);
    // The text is long enough to reach the limit, so the width is exactly 436 whatever the font
    // measures.
    EXPECT_EQ(row.size.width(), 18 + 400 + 18);
    c.save("capsule-listening.png");
}

TEST(RecordingOverlay, PolishingRows) {
    Capsule c;
    c.app().phase = CapturePhase::working("Transcribing…");
    c.showSettled();
    // This is a copy of the layout at this moment. It does not follow the model, so it is fetched
    // again after the phase changes.
    CapsuleRow row = c.view().row(CapsuleMode::polishing());
    EXPECT_EQ(c.view().shownMode(), CapsuleMode::polishing());
    EXPECT_EQ(row.symbolName, "waveform");
    EXPECT_EQ(row.labelText, "Transcribing…");
    EXPECT_FALSE(c.view().polishingPulsing());

    c.app().phase = CapturePhase::working("Polishing…");
    // Set together with the new phase text: from here the symbol changes to sparkles and the
    // pulsing starts, while plain transcribing stays still.
    c.app().isSmoothing = true;
    c.settle();
    row = c.view().row(CapsuleMode::polishing());
    EXPECT_EQ(row.symbolName, "sparkles");
    EXPECT_EQ(row.symbolSize, 14);
    EXPECT_EQ(row.size.height(), 44);
    EXPECT_TRUE(c.view().polishingPulsing());
    c.save("capsule-polishing.png");
}

TEST(RecordingOverlay, InsertedAndHintRows) {
    Capsule c;
    c.app().showInserted();  // the confirmation comes on a capsule already shown, for 0.8 s
    c.panel->show();
    // Late enough for the row to have appeared and still inside its 0.8 s; settle() would run past
    // the end of it.
    c.h.loop.advance(seconds(0.6));
    EXPECT_EQ(c.view().shownMode(), CapsuleMode::inserted());
    EXPECT_EQ(c.view().row(CapsuleMode::inserted()).labelText, "Inserted");
    c.save("capsule-inserted.png");

    c.app().showHint("Polishing was not possible. The original text was inserted.", 3200);
    c.settle();
    EXPECT_EQ(c.view().shownMode(), CapsuleMode::hint("Polishing was not possible. The original text was inserted."));
    const CapsuleRow row = c.view().row(c.view().shownMode());
    // A long hint widens the capsule instead of being cut.
    EXPECT_GT(row.size.width(), 400);
    EXPECT_NEAR(c.view().shapeFrame().width(), row.size.width(), 0.01);
    c.save("capsule-hint.png");
}

TEST(RecordingOverlay, CopyOfferReportsItsFrameAndCopies) {
    Capsule c;
    c.app().offerCopy("The text that could not be typed, offered for copying.");
    // There is no call to show(): the offer alone has to bring up the capsule, or view() would
    // have nothing to return.
    c.settle();
    EXPECT_EQ(c.view().shownMode(), CapsuleMode::pendingCopy("The text that could not be typed, offered for copying."));
    const CapsuleRow row = c.view().row(c.view().shownMode());
    ASSERT_TRUE(row.transcript);
    EXPECT_TRUE(row.transcript->prominent);
    EXPECT_EQ(row.copyButton.size(), QSizeF(28, 28));
    EXPECT_GE(row.size.height(), 44);

    // The panel knows where the capsule is, 6 points larger on every side.
    OverlayPanelWindow& window = *c.panel->panel();
    // The view reports its shape in its own coordinates while the window keeps the frame in screen
    // coordinates, so the window's corner is added before the two are compared.
    const QRectF frame = c.view().shapeFrame().translated(window.geometry().topLeft());
    EXPECT_TRUE(window.tracksCapsule);
    EXPECT_EQ(window.capsuleFrame, frame.adjusted(-6, -6, 6, 6));
    c.save("capsule-copy.png");

    // Hovering and clicking the button.
    const QPointF button = c.view().copyButtonFrame().center();
    // A move without any button is a hover. Sending it straight to the view handles it before
    // sendEvent returns, so the result can be checked on the next line.
    QMouseEvent move(QEvent::MouseMove, button, c.view().mapToGlobal(button), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&c.view(), &move);
    EXPECT_TRUE(c.view().copyHovering());
    // The copy happens on the press; no release is ever sent.
    QMouseEvent press(QEvent::MouseButtonPress, button, c.view().mapToGlobal(button),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&c.view(), &press);
    EXPECT_TRUE(c.app().pendingCopyConfirmed.get());
    EXPECT_EQ(c.h.desktop.pasteboard.string(),
              std::optional<std::string>("The text that could not be typed, offered for copying."));
    // Half-way through the 0.4 s of "Copied", so the picture shows the confirmed button. The next
    // step brings the total to 0.5 s, past the end.
    c.h.loop.advance(seconds(0.2));
    c.save("capsule-copied.png");
    c.h.loop.advance(seconds(0.3));  // "Copied" for 0.4 s, then the offer closes
    EXPECT_FALSE(c.app().pendingCopyText.get());
}

TEST(RecordingOverlay, ReduceMotionStillsTheEffectsAndOnlyFades) {
    Capsule c;
    // The preferences are one shared object, not part of this capsule. The flag is set before the
    // first show so that the opening already runs under it.
    A11yPrefs::shared().reduceMotion = true;
    c.app().phase = CapturePhase::recording();
    c.app().level = 0.8f;
    c.showSettled();
    EXPECT_FALSE(c.view().dotPulsing());
    // Even at level 0.8 the seven bars stand at 6, the height of a meter that is not active, and
    // not at the 4 of a silent one.
    for (double h : c.view().waveformHeights()) EXPECT_EQ(h, 6);
    // Collapsing only fades: the shape keeps its place and size.
    const QPainterPath open = c.view().visibleShape();
    c.panel->hide();
    // Early in the collapse: late enough for a shrinking shape to have changed, early enough for
    // the panel to be still drawn.
    c.h.loop.advance(seconds(0.06));
    EXPECT_EQ(c.view().visibleShape().boundingRect(), open.boundingRect());
}

TEST(RecordingOverlay, CollapsedCapsuleShrinksAndDropsAtTheBottom) {
    Capsule c;
    c.app().phase = CapturePhase::recording();
    c.showSettled();
    const QRectF open = c.view().visibleShape().boundingRect();
    c.panel->hide();
    // A moment inside the collapse of 0.62 s; once it is over there would be no closing shape to
    // measure.
    c.h.loop.advance(seconds(0.1));
    const QRectF closing = c.view().visibleShape().boundingRect();
    EXPECT_LT(closing.width(), open.width());
    // Y grows downwards, so a larger bottom means that the capsule has dropped.
    EXPECT_GT(closing.bottom(), open.bottom());
}

TEST(RecordingOverlay, ModeChangesMorphThroughTheView) {
    Capsule c;
    c.app().phase = CapturePhase::recording();
    c.showSettled();
    c.app().phase = CapturePhase::working("Transcribing…");
    // The old row is still shown at 0.1 s and the new one at 0.15 s, so these two steps enclose
    // the moment of the swap. Changing the fade time means changing both.
    c.h.loop.advance(seconds(0.1));
    EXPECT_EQ(c.view().shownMode(), CapsuleMode::listening());  // fading out
    c.h.loop.advance(seconds(0.05));
    EXPECT_EQ(c.view().shownMode(), CapsuleMode::polishing());
    c.settle();
    EXPECT_NEAR(c.view().shapeFrame().width(), c.view().row(CapsuleMode::polishing()).size.width(), 0.01);
}

// "Inserted" ends by hiding the capsule: every frame until the panel is gone draws the inserted
// row, never the listening row it would go back to.
TEST(RecordingOverlay, TheCapsuleLeavesWithTheInsertedRow) {
    Capsule c;
    c.app().phase = CapturePhase::recording();
    c.showSettled();
    c.app().phase = CapturePhase::idle();
    c.app().showInserted();
    // Leaves 0.3 s of the 0.8 s, so the loop below sees both the end of the confirmation and the
    // whole collapse.
    c.h.loop.advance(seconds(0.5));
    ASSERT_EQ(c.view().shownMode(), CapsuleMode::inserted());
    int frames = 0;
    // The limit of 120 frames is 2 s, about twice the 0.92 s expected, so a capsule that never
    // leaves fails the test instead of hanging it.
    for (; frames < 120 && c.panel->panel()->isVisible(); ++frames) {
        c.h.loop.advance(seconds(1.0 / 60));
        // The panel may have gone during this very step; the mode of a hidden capsule is not part
        // of the rule, so it is not checked.
        if (!c.panel->panel()->isVisible()) break;
        EXPECT_EQ(c.view().shownMode(), CapsuleMode::inserted()) << "frame " << frames;
    }
    EXPECT_FALSE(c.panel->panel()->isVisible());
    // Hiding at once after "Inserted" would take about 18 frames and fail here; with the collapse
    // it is about 55.
    EXPECT_GT(frames, 30);  // it left through its collapse (0.3 s of "Inserted", then 0.62 s)
}

TEST(RecordingOverlay, IslandUnderACameraHousing) {
    Capsule c(notched);
    c.app().phase = CapturePhase::recording();
    c.app().level = 0.5f;
    c.showSettled();
    const auto& anchor = c.panel->placement().anchor.get();
    ASSERT_TRUE(anchor.isNotch());
    // The housing is the gap between the two side areas: 730 - 550 = 180.
    EXPECT_EQ(anchor.width, 180);
    EXPECT_EQ(anchor.band, 32);
    const QSizeF content = c.view().morph().contentSize();
    const QRectF island = c.view().shapeFrame();
    // The content gets 80 more in width, held between 276 and 560; the height adds the 32 of the
    // strip and 12 to the content.
    EXPECT_DOUBLE_EQ(island.width(), std::min(std::max(content.width() + 80, 276.0), 560.0));
    EXPECT_DOUBLE_EQ(island.height(), 32 + content.height() + 12);
    EXPECT_EQ(island.top(), 0);
    c.save("capsule-island.png");
}

TEST(IslandGeometry, SizesAndRadii) {
    // 100 + 80 = 180 is under the minimum, so the width is 276; the height is 32 + 44 + 12 = 88.
    EXPECT_EQ(islandGeometry({100, 44}, 180, 32, true), (IslandGeometry{{276, 88}, {36, 22}}));
    // 500 + 80 = 580 is cut to 560.
    EXPECT_EQ(islandGeometry({500, 44}, 180, 32, true).size, QSizeF(560, 88));
    // Closed, the content no longer counts: the shape is the housing itself, with square top
    // corners.
    EXPECT_EQ(islandGeometry({500, 44}, 180, 32, false), (IslandGeometry{{180, 32}, {0, 10}}));
    EXPECT_EQ(islandCornerRadii(560, 200), (IslandRadii{36, 22}));
    // A height of 50 leaves less room than the sizes above, so both radii shrink.
    EXPECT_EQ(islandCornerRadii(300, 50), (IslandRadii{21, 17}));
}

TEST(IslandGeometry, OutlineFlaresAtTheTopAndRoundsAtTheBottom) {
    const QPainterPath open = IslandShape{36, 22}.path({0, 0, 276, 88});
    EXPECT_EQ(open.boundingRect(), QRectF(0, 0, 276, 88));
    EXPECT_TRUE(open.contains(QPointF(18, 1)));      // the flare reaches into the top corners
    EXPECT_FALSE(open.contains(QPointF(2, 30)));     // ... but the body is 36 narrower below
    EXPECT_TRUE(open.contains(QPointF(40, 60)));
    // A corner of radius 22 has its centre at (58, 66); this point is about 29.7 away, so outside.
    EXPECT_FALSE(open.contains(QPointF(37, 87)));    // a convex bottom corner
    EXPECT_TRUE(open.contains(QPointF(138, 87)));
    const QPainterPath closed = IslandShape{0, 10}.path({0, 0, 180, 32});
    EXPECT_TRUE(closed.contains(QPointF(0.5, 0.5)));  // square top corners
    // The same at radius 10: the centre is (10, 22) and the point lies about 13.4 from it.
    EXPECT_FALSE(closed.contains(QPointF(0.5, 31.5)));
    EXPECT_TRUE(closed.contains(QPointF(90, 31.5)));
    // A housing lower than 20 points gets smaller bottom corners.
    const QPainterPath low = IslandShape{0, 10}.path({0, 0, 180, 12});
    EXPECT_TRUE(low.contains(QPointF(7, 6)));
}

TEST(LiveTranscriptBlock, WidthFollowsTheTextUpToItsLimit) {
    // Measuring text needs the application and the theme's font, so both come before the first
    // width.
    lark::test::qtApplication();
    Theme::install();
    // Empty text still keeps a width of 48 and does not collapse to nothing.
    EXPECT_EQ((LiveTranscript{"", 400, 2, false}.width()), 48);
    const LiveTranscript shortText{"Hello", 400, 2, false};
    EXPECT_EQ(shortText.width(), shortText.singleLineWidth());
    EXPECT_EQ(shortText.lines().size(), 1);

    QString longText;
    for (int i = 0; i < 40; ++i) longText += QString("word%1 ").arg(i);
    // The last value chooses the end that is cut: false drops the oldest words, true, as for a
    // copy offer, drops the last ones.
    const LiveTranscript live{longText.trimmed(), 400, 3, false};
    EXPECT_EQ(live.width(), 400);
    const QStringList lines = live.lines();
    // Must stop the test on failure, since front() and back() need a line to read.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.front().startsWith("…"));  // the newest words stay
    EXPECT_TRUE(lines.back().endsWith("word39"));
    const LiveTranscript offered{longText.trimmed(), 400, 3, true};
    const QStringList cut = offered.lines();
    ASSERT_EQ(cut.size(), 3);
    EXPECT_TRUE(cut.front().startsWith("word0"));
    EXPECT_TRUE(cut.back().endsWith("…"));
}

TEST(WaveformBars, HeightsFollowTheLevel) {
    // Silence gives 4 for every bar; a meter that is not active gives 6 and ignores the level.
    EXPECT_EQ((Waveform{0, true}.barHeights()), (std::array<double, 7>{4, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ((Waveform{0.9, false}.barHeights()), (std::array<double, 7>{6, 6, 6, 6, 6, 6, 6}));
    const auto full = Waveform{0.625, true}.barHeights();
    // The swing stays between 0.75 and 1, so a bar at full level never passes 18 + 4 = 22. Here
    // sin(10.9) is about -0.995, which gives a height of about 21.98.
    const double swing2 = std::abs(std::sin(1.7 * 2 + 12 * 0.625)) * 0.25 + 0.75;
    EXPECT_DOUBLE_EQ(full[2], swing2 * 18 + 4);
    EXPECT_LE(full[2], 22);
    // At level 1 the size is the same full one as at 0.625; only the phase of the sine moves on.
    // The outermost bar is scaled by 0.45: about 0.884 * 18 * 0.45 + 4 = 11.16.
    EXPECT_DOUBLE_EQ((Waveform{1.0, true}.barHeights()[0]),
                     (std::abs(std::sin(12.0)) * 0.25 + 0.75) * 18 * 0.45 + 4);
}

}  // namespace
}  // namespace lark::ui
