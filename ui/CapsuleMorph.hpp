#pragma once
// The capsule's row area as state: which row is drawn (it follows the model's mode with a
// delay), its opacity, the size of the area and of the island around it, and the natural size of
// every row. When the mode changes, the old row fades out, the size springs to the new row's size,
// the new row is swapped in while invisible and fades in:
//
//   0 s .. 0.14 s   old row fades out (ease-out)
//   0.12 s ..       size springs to the new row's size
//   0.14 s          the new row takes the old one's place, invisible
//   0.14 s .. 0.38 s new row fades in (ease-in)
//
// A newer morph or a collapse before the swap raises `morphToken`, and the stale swap does
// nothing. A return to the row still shown while a swap is pending cancels that swap the same way
// and fades the row back in, so an intermediate mode never stays on screen. With Reduce Motion
// one 0.12 s ease-out replaces every step.
//
// A collapse keeps the row that is shown, fully drawn, until the capsule is gone; while collapsed
// no morph runs, and the next expansion shows the current mode at once.
//
// Every change records its motion next to the value; the view animates from that. All of it runs
// on the main thread; the delayed swap is a task on the main executor.

#include <QSizeF>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Spawn.hpp"
#include "ui/CapsuleMode.hpp"
#include "ui/CapsuleMotion.hpp"

namespace lark::ui {

class CapsuleMorph {
public:
    static constexpr double fadeOut = 0.14;
    static constexpr double sizeDelay = 0.12;
    static constexpr double swapDelay = 0.14;
    static constexpr double fadeIn = 0.24;

    // `reduceMotion` is asked at every change.
    CapsuleMorph(runtime::Executor& main, runtime::Clock& clock, const OverlayPlacement& placement,
                 std::function<bool()> reduceMotion, CapsuleMode current = CapsuleMode::listening());
    ~CapsuleMorph();
    CapsuleMorph(const CapsuleMorph&) = delete;
    CapsuleMorph& operator=(const CapsuleMorph&) = delete;

    // --- the state -------------------------------------------------------------------------------
    const CapsuleMode& shownMode() const { return shownMode_; }
    double rowOpacity() const { return rowOpacity_; }
    std::int64_t morphToken() const { return morphToken_; }
    QSizeF shownSize() const { return shownSize_; }    // the row area
    QSizeF contentSize() const { return contentSize_; }  // what the island is built around
    bool contentVisible() const { return contentVisible_; }  // the island's row area
    // How the latest change of each value is animated.
    const Motion& rowOpacityMotion() const { return rowOpacityMotion_; }
    const Motion& sizeMotion() const { return sizeMotion_; }
    const Motion& contentVisibleMotion() const { return contentVisibleMotion_; }

    // The natural size measured for the mode's row (for the text cases: the row of the model's
    // current text, whatever the mode's own text).
    QSizeF measuredSize(const CapsuleMode& mode) const;
    const CapsuleMode& currentMode() const { return current_; }

    // --- what the view reports -------------------------------------------------------------------
    // The model's mode changed.
    void morph(const CapsuleMode& mode);
    // A row's natural size changed.
    void measuredSizeChanged(CapsuleMode::Case row, QSizeF size);
    // The placement's `expanded` changed.
    void expandedChanged(bool expanded);
    // The island's content fades with `expanded`.
    void fadeIslandContent(bool expanded);

    // Emitted after every change of the state above.
    runtime::Signal<> changed;

private:
    runtime::Task<> finishMorph(std::int64_t token, CapsuleMode mode, std::weak_ptr<void> life);
    void resizeIfCurrent(QSizeF size);
    void setSize(QSizeF size, Motion motion);
    bool reduced() const { return reduceMotion_ && reduceMotion_(); }

    runtime::Executor& main_;
    runtime::Clock& clock_;
    const OverlayPlacement& placement_;
    std::function<bool()> reduceMotion_;

    CapsuleMode current_;
    CapsuleMode shownMode_ = CapsuleMode::listening();
    double rowOpacity_ = 1.0;
    std::int64_t morphToken_ = 0;
    bool swapPending_ = false;
    QSizeF shownSize_{220, 44};
    QSizeF contentSize_{220, 44};
    bool contentVisible_ = false;
    Motion rowOpacityMotion_, sizeMotion_, contentVisibleMotion_;
    std::array<QSizeF, 5> measured_{};  // by CapsuleMode::Case

    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    std::vector<runtime::TaskHandle> tasks_;  // swaps not yet over
};

}  // namespace lark::ui
