#pragma once
// Where the recording capsule goes: the screens as plain values, the choice of screen, the
// camera-housing ("notch") geometry, and the panel's frame for either anchor, as pure functions;
// and OverlayPlacement, the observable object through which the panel tells the capsule view
// where and how to draw.
//
// Coordinates are Qt's global ones: origin at the top left of the virtual desktop, y growing
// downwards. (A screen's "top strip" is therefore visibleFrame.top() - frame.top().) Linux
// screens have no auxiliary top areas, so on Linux the capsule always sits at the bottom; the
// notch path is complete for screens that report them.

#include <QPointF>
#include <QRectF>

#include <cstddef>
#include <optional>
#include <vector>

#include "runtime/Observable.hpp"
#include "ui/CapsuleMotion.hpp"

class QScreen;

namespace lark::ui {

struct ScreenInfo {
    QRectF frame;         // the whole screen
    QRectF visibleFrame;  // without the desktop's panels and docks
    // The menu-bar areas left and right of a camera housing; none on screens without one.
    std::optional<QRectF> auxiliaryTopLeftArea;
    std::optional<QRectF> auxiliaryTopRightArea;
    double safeAreaTop = 0;  // the top of the safe-area insets
    bool builtIn = false;    // the machine's own display
};

// The screen as Qt describes it.
ScreenInfo screenInfo(const QScreen& screen);

// Ordinary containment: a point on the right or bottom edge is outside.
bool containsPoint(const QRectF& rect, QPointF point);

// The index of the first screen whose frame contains the pointer, else `mainScreen`; none when
// there are no screens.
std::optional<std::size_t> targetScreen(const std::vector<ScreenInfo>& screens, QPointF pointer,
                                        std::optional<std::size_t> mainScreen);

struct NotchGeometry {
    double width = 0;   // the gap between the two areas beside the housing
    double centre = 0;  // the housing's horizontal centre
    double band = 0;    // the height of the strip the housing occupies
    bool operator==(const NotchGeometry&) const = default;
};

// The housing of a built-in screen with a gap of more than 20 points between its two top areas;
// none (the bottom anchor) otherwise.
std::optional<NotchGeometry> notchGeometry(const ScreenInfo& screen);

class OverlayPlacement {
public:
    // Where the capsule hangs: at the bottom of the screen, or from a camera housing of `width`
    // whose strip is `band` high.
    struct Anchor {
        enum class Kind { bottom, notch };
        Kind kind = Kind::bottom;
        double width = 0;
        double band = 0;

        static Anchor bottom() { return {}; }
        static Anchor notch(double width, double band) { return {Kind::notch, width, band}; }
        bool isNotch() const { return kind == Kind::notch; }
        bool operator==(const Anchor& other) const {
            return kind == other.kind &&
                   (kind == Kind::bottom || (width == other.width && band == other.band));
        }
    };

    runtime::Observable<Anchor> anchor;
    // True while the capsule is (to be) fully shown. `expandMotion` is how the latest change of
    // it is to be animated; it is set before `expanded` changes.
    runtime::Observable<bool> expanded{false};
    Motion expandMotion;
    // The height available to the capsule's content: the panel's height.
    runtime::Observable<double> maxHeight{640};

    void setExpanded(bool value, Motion motion) {
        expandMotion = motion;
        expanded = value;
    }
};

// Stacking of the panel: above ordinary windows, or over the desktop's top bar as well.
enum class WindowLevel { floating = 3, status = 25 };

struct PanelPlacement {
    OverlayPlacement::Anchor anchor;
    QRectF frame;
    double maxHeight = 0;
    WindowLevel level = WindowLevel::floating;
    bool operator==(const PanelPlacement&) const = default;
};

namespace panel {
inline constexpr double margin = 48;  // taken off the screen's width
inline constexpr double maxWidth = 680;
inline constexpr double heightFactor = 0.7;
inline constexpr double notchGapThreshold = 20;
inline constexpr double bandFallback = 32;
inline constexpr double validity = 1;  // a band or inset counts when above this
}  // namespace panel

// The panel on this screen: standing on the bottom edge of the visible frame, centred in it; or
// hanging from the top edge of the screen, centred on the housing.
PanelPlacement placePanel(const ScreenInfo& screen);

}  // namespace lark::ui
