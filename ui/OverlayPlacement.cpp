/*
 * Works out where the recording panel stands from plain screen values, so that the geometry needs
 * no live window. placePanel asks notchGeometry first: with an answer the panel hangs from the top
 * edge over the housing, without one it stands on the bottom of the visible frame. The functions
 * keep no state, so they may be called in any order.
 */
#include "ui/OverlayPlacement.hpp"

#include <QScreen>

#include <algorithm>

namespace lark::ui {

ScreenInfo screenInfo(const QScreen& screen) {
    // Qt knows no camera housings and no built-in flag: such a screen is an ordinary one.
    return ScreenInfo{QRectF(screen.geometry()), QRectF(screen.availableGeometry()), {}, {}, 0,
                      false};
}

// Left and top edges count, right and bottom do not, unlike QRectF::contains. With screens at 0 to
// 1920 and 1920 to 3840, x = 1920 belongs to the second one alone.
bool containsPoint(const QRectF& rect, QPointF point) {
    return point.x() >= rect.left() && point.x() < rect.left() + rect.width() &&
           point.y() >= rect.top() && point.y() < rect.top() + rect.height();
}

std::optional<std::size_t> targetScreen(const std::vector<ScreenInfo>& screens, QPointF pointer,
                                        std::optional<std::size_t> mainScreen) {
    for (std::size_t i = 0; i < screens.size(); ++i) {
        if (containsPoint(screens[i].frame, pointer)) return i;
    }
    // The index is checked against the list, so an outdated one or an empty list gives none.
    if (mainScreen && *mainScreen < screens.size()) return mainScreen;
    return std::nullopt;
}

std::optional<NotchGeometry> notchGeometry(const ScreenInfo& screen) {
    if (!screen.auxiliaryTopLeftArea || !screen.auxiliaryTopRightArea) return std::nullopt;
    const QRectF& left = *screen.auxiliaryTopLeftArea;
    const QRectF& right = *screen.auxiliaryTopRightArea;
    const double leftEnd = left.left() + left.width();
    const double gap = right.left() - leftEnd;
    // Negated so that a gap that is not a number is refused too.
    if (!(gap > panel::notchGapThreshold)) return std::nullopt;

    const QRectF& frame = screen.frame;
    double centre = (leftEnd + right.left()) / 2;
    if (centre < frame.left() || centre > frame.left() + frame.width()) {
        centre = frame.left() + frame.width() / 2;
    }
    // The strip above the visible frame (the top bar), else the safe area, else a usual height.
    double band = screen.visibleFrame.top() - frame.top();
    if (!(band > panel::validity)) {
        band = screen.safeAreaTop > panel::validity ? screen.safeAreaTop : panel::bandFallback;
    }
    if (!screen.builtIn) return std::nullopt;
    return NotchGeometry{gap, centre, band};
}

PanelPlacement placePanel(const ScreenInfo& screen) {
    const QRectF& frame = screen.frame;
    // A 1920 wide screen gives 680, a 700 wide one 652.
    const double width = std::min(frame.width() - panel::margin, panel::maxWidth);
    double height = panel::heightFactor * frame.height();

    PanelPlacement result;
    if (const auto notch = notchGeometry(screen)) {
        result.anchor = OverlayPlacement::Anchor::notch(notch->width, notch->band);
        result.level = WindowLevel::status;
        result.maxHeight = height;
        result.frame = QRectF(notch->centre - width / 2, frame.top(), width, height);
        return result;
    }
    const QRectF& visible = screen.visibleFrame;
    // At the bottom the panel must also fit between the desktop's bars.
    height = std::min(visible.height(), height);
    result.anchor = OverlayPlacement::Anchor::bottom();
    result.level = WindowLevel::floating;
    result.maxHeight = height;
    result.frame = QRectF(visible.left() + visible.width() / 2 - width / 2,
                          visible.top() + visible.height() - height, width, height);
    return result;
}

}  // namespace lark::ui
