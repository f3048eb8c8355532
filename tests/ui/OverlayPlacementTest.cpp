// Where the capsule's panel goes: the screen under the pointer, the housing geometry and the
// panel's frame for either anchor.

#include <gtest/gtest.h>

#include "ui/OverlayPlacement.hpp"

namespace lark::ui {
namespace {

using Anchor = OverlayPlacement::Anchor;

// A screen with a top bar of `bar` points.
ScreenInfo plain(QRectF frame, double bar = 0) {
    // The bar takes its height off the visible frame's top, not off the screen's frame: {0, 0,
    // 1280, 800} with a bar of 32 gives a visible frame of {0, 32, 1280, 768}.
    return {frame, frame.adjusted(0, bar, 0, 0), {}, {}, 0, false};
}

// A built-in screen whose housing lies between x = left and x = right (screen coordinates).
ScreenInfo withHousing(QRectF frame, double bar, double left, double right, bool builtIn = true,
                       double safeTop = 0) {
    ScreenInfo s = plain(frame, bar);
    // The housing is not stored as such: it is the gap between the two areas, so 660 and 852 give
    // 852 - 660 = 192 points. The areas' height of 38 does not follow the bar, which lets a case
    // pair a hidden bar with a housing.
    s.auxiliaryTopLeftArea = QRectF(frame.left(), frame.top(), left - frame.left(), 38);
    s.auxiliaryTopRightArea = QRectF(right, frame.top(), frame.right() - right, 38);
    s.builtIn = builtIn;
    s.safeAreaTop = safeTop;
    return s;
}

TEST(OverlayPlacement, PanelFrameForEachAnchor) {
    struct Case {
        const char* name;
        ScreenInfo screen;
        PanelPlacement expected;
    };
    // The width is the smaller of 680 and the screen's width less 48, so 700 gives 652 and 728
    // gives exactly 680. The height is the smaller of 0.7 of the screen and the visible frame: 560
    // against 768 in the first case, but 400 where the visible frame is that low. A housing from
    // 660 to 852 has its centre at 756, and 756 - 340 = 416 is the panel's left edge; a gap from
    // 745 to 766 moves it to 415.5.
    const Case cases[] = {
        {"bottom of a wide screen: 680 wide, 0.7 high, standing on the visible frame",
         plain({0, 0, 1280, 800}, 32),
         {Anchor::bottom(), {300, 240, 680, 560}, 560, WindowLevel::floating}},
        {"a screen narrower than 728 points: 48 narrower than the screen",
         plain({0, 0, 700, 500}),
         {Anchor::bottom(), {24, 150, 652, 350}, 350, WindowLevel::floating}},
        {"from 728 points on: 680 wide",
         plain({0, 0, 728, 500}),
         {Anchor::bottom(), {24, 150, 680, 350}, 350, WindowLevel::floating}},
        {"a visible frame lower than 0.7 of the screen limits the height",
         {{0, 0, 1000, 800}, {0, 0, 1000, 400}, {}, {}, 0, false},
         {Anchor::bottom(), {160, 0, 680, 400}, 400, WindowLevel::floating}},
        {"a second screen: centred in its own visible frame",
         plain({1280, 0, 1920, 1080}, 28),
         {Anchor::bottom(), {1280 + 960 - 340, 1080 - 756, 680, 756}, 756, WindowLevel::floating}},
        {"a built-in screen with a housing: hangs from the top, centred on it",
         withHousing({0, 0, 1512, 982}, 38, 660, 852),
         {Anchor::notch(192, 38), {416, 0, 680, 0.7 * 982}, 0.7 * 982, WindowLevel::status}},
        {"an external screen that reports the areas: bottom",
         withHousing({0, 0, 1512, 982}, 38, 660, 852, false),
         {Anchor::bottom(), {416, 982 - 0.7 * 982, 680, 0.7 * 982}, 0.7 * 982,
          WindowLevel::floating}},
        {"a gap of 20 points is no housing",
         withHousing({0, 0, 1512, 982}, 38, 746, 766),
         {Anchor::bottom(), {416, 982 - 0.7 * 982, 680, 0.7 * 982}, 0.7 * 982,
          WindowLevel::floating}},
        {"a gap of 21 points is one",
         withHousing({0, 0, 1512, 982}, 38, 745, 766),
         {Anchor::notch(21, 38), {415.5, 0, 680, 0.7 * 982}, 0.7 * 982, WindowLevel::status}},
        {"hidden top bar: the safe-area inset is the band",
         withHousing({0, 0, 1512, 982}, 0, 660, 852, true, 37),
         {Anchor::notch(192, 37), {416, 0, 680, 0.7 * 982}, 0.7 * 982, WindowLevel::status}},
        {"hidden top bar and no inset: 32",
         withHousing({0, 0, 1512, 982}, 0, 660, 852, true, 1),
         {Anchor::notch(192, 32), {416, 0, 680, 0.7 * 982}, 0.7 * 982, WindowLevel::status}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PanelPlacement got = placePanel(c.screen);
        EXPECT_EQ(got.anchor, c.expected.anchor);
        EXPECT_EQ(got.level, c.expected.level);
        // 0.7 * 982 = 687.4 has no exact binary form, so the sizes are compared field by field
        // with a tolerance of a few units in the last place.
        EXPECT_DOUBLE_EQ(got.maxHeight, c.expected.maxHeight);
        EXPECT_DOUBLE_EQ(got.frame.x(), c.expected.frame.x());
        EXPECT_DOUBLE_EQ(got.frame.y(), c.expected.frame.y());
        EXPECT_DOUBLE_EQ(got.frame.width(), c.expected.frame.width());
        EXPECT_DOUBLE_EQ(got.frame.height(), c.expected.frame.height());
    }
}

TEST(OverlayPlacement, HousingCentreOutsideTheScreenFallsBackToItsMiddle) {
    ScreenInfo s = withHousing({0, 0, 1512, 982}, 38, 660, 852);
    s.frame.moveLeft(2000);  // the areas still say 660..852: a centre left of the frame
    s.visibleFrame.moveLeft(2000);
    // The areas put the centre at (660 + 852) / 2 = 756, left of a frame that now starts at 2000.
    // The centre falls back to the frame's middle, 2000 + 1512 / 2, while the width of the gap
    // stays usable.
    const auto notch = notchGeometry(s);
    ASSERT_TRUE(notch);
    EXPECT_DOUBLE_EQ(notch->centre, 2000 + 756);
    EXPECT_DOUBLE_EQ(notch->width, 192);
}

TEST(OverlayPlacement, AnchorsCompareByTheirPayload) {
    EXPECT_EQ(Anchor::bottom(), Anchor::bottom());
    EXPECT_EQ(Anchor::notch(180, 32), Anchor::notch(180, 32));
    EXPECT_NE(Anchor::notch(180, 32), Anchor::notch(180, 33));
    // A housing with no size is still not the bottom anchor: the kind counts as well as the
    // payload.
    EXPECT_NE(Anchor::notch(0, 0), Anchor::bottom());
}

TEST(OverlayPlacement, TargetScreenIsTheOneUnderThePointer) {
    const std::vector<ScreenInfo> screens{plain({0, 0, 1280, 800}), plain({1280, 0, 1920, 1080})};
    struct Case {
        QPointF pointer;
        std::optional<std::size_t> main;
        std::optional<std::size_t> expected;
    };
    // In the first three rows the main screen is the one not expected, so the fallback cannot pass
    // for a hit.
    const Case cases[] = {
        {{10, 10}, 1, 0},
        {{1279.5, 10}, 1, 0},
        {{1280, 10}, 0, 1},      // the right edge belongs to the next screen
        {{100, 800}, 1, 1},      // the bottom edge is outside: the main screen
        {{5000, 5000}, 0, 0},    // nowhere: the main screen
        {{5000, 5000}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pointer.x() << "," << c.pointer.y());
        EXPECT_EQ(targetScreen(screens, c.pointer, c.main), c.expected);
    }
    // With no screens the main index 0 points at nothing, so it must not be returned.
    EXPECT_EQ(targetScreen({}, {0, 0}, 0), std::nullopt);
}

}  // namespace
}  // namespace lark::ui
