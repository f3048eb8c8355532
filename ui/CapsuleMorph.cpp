#include "ui/CapsuleMorph.hpp"

#include <cmath>

#include "runtime/Spawn.hpp"

namespace lark::ui {

namespace {

bool valid(QSizeF size) { return size.width() > 1 && size.height() > 1; }

std::size_t slot(CapsuleMode::Case c) { return static_cast<std::size_t>(c); }

}  // namespace

CapsuleMorph::CapsuleMorph(runtime::Executor& main, runtime::Clock& clock,
                           const OverlayPlacement& placement, std::function<bool()> reduceMotion,
                           CapsuleMode current)
    : main_(main),
      clock_(clock),
      placement_(placement),
      reduceMotion_(std::move(reduceMotion)),
      current_(std::move(current)) {}

CapsuleMorph::~CapsuleMorph() {
    // The pending swap's wait ends at once; finding the morph gone, it does nothing.
    for (const auto& task : tasks_) task.cancel();
}

QSizeF CapsuleMorph::measuredSize(const CapsuleMode& mode) const {
    return measured_[slot(mode.kind())];
}

void CapsuleMorph::setSize(QSizeF size, Motion motion) {
    shownSize_ = size;
    contentSize_ = size;
    sizeMotion_ = motion;
}

void CapsuleMorph::morph(const CapsuleMode& mode) {
    current_ = mode;
    // Collapsed (fading out, or not yet revealed) the row drawn stays: the capsule leaves with
    // the last row it showed, and the next expansion adopts the current mode at once.
    if (!placement_.expanded.get()) return;
    const QSizeF size = measuredSize(mode);
    const bool resize = placement_.expanded.get() && valid(size);
    if (shownMode_ == mode) {
        // Back to the row still shown before its swap ran: drop the swap and bring the row back.
        if (!swapPending_) return;
        ++morphToken_;
        swapPending_ = false;
        rowOpacity_ = 1;
        rowOpacityMotion_ = reduced() ? reducedMotion : Motion::easeIn(fadeIn);
        if (resize) setSize(size, reduced() ? reducedMotion : sizeSpring);
        changed();
        return;
    }
    const std::int64_t token = ++morphToken_;
    if (reduced()) {
        swapPending_ = false;
        shownMode_ = mode;
        rowOpacity_ = 1;
        rowOpacityMotion_ = reducedMotion;
        if (resize) setSize(size, reducedMotion);
        changed();
        return;
    }
    rowOpacity_ = 0;
    rowOpacityMotion_ = Motion::easeOut(fadeOut);
    if (resize) setSize(size, sizeSpring.delayed(sizeDelay));
    swapPending_ = true;
    changed();
    std::erase_if(tasks_, [](const runtime::TaskHandle& t) { return t.isDone(); });
    tasks_.push_back(runtime::spawn(main_, finishMorph(token, mode, life_)));
}

runtime::Task<> CapsuleMorph::finishMorph(std::int64_t token, CapsuleMode mode,
                                          std::weak_ptr<void> life) {
    if (life.expired()) co_return;  // gone before the task began
    co_await clock_.nap(runtime::seconds(swapDelay));  // an interrupted wait counts as over
    if (life.expired() || morphToken_ != token) co_return;
    swapPending_ = false;
    shownMode_ = std::move(mode);
    rowOpacity_ = 1;
    rowOpacityMotion_ = Motion::easeIn(fadeIn);
    changed();
}

void CapsuleMorph::measuredSizeChanged(CapsuleMode::Case row, QSizeF size) {
    measured_[slot(row)] = size;
    switch (row) {
    case CapsuleMode::Case::listening:
    case CapsuleMode::Case::polishing:
    case CapsuleMode::Case::inserted:
    case CapsuleMode::Case::pendingCopy:
        if (current_.is(row)) resizeIfCurrent(size);
        break;
    case CapsuleMode::Case::hint:
        if (shownMode_ == current_ && shownMode_.is(row)) resizeIfCurrent(size);
        break;
    }
}

void CapsuleMorph::resizeIfCurrent(QSizeF size) {
    if (!placement_.expanded.get() || !valid(size)) return;
    if (std::abs(size.width() - shownSize_.width()) <= 0.5 &&
        std::abs(size.height() - shownSize_.height()) <= 0.5) {
        return;
    }
    setSize(size, reduced() ? reducedMotion : sizeSpring);
    changed();
}

void CapsuleMorph::expandedChanged(bool expanded) {
    if (expanded) {
        const QSizeF size = measuredSize(current_);
        if (!(size.width() > 1)) return;  // not measured yet
        // These ride along with the expansion's own animation. A swap still pending brings in
        // this same mode, so it may run.
        shownMode_ = current_;
        rowOpacity_ = 1;
        rowOpacityMotion_ = placement_.expandMotion;
        setSize(size, placement_.expandMotion);
        changed();
        return;
    }
    // The row shown stays, fully drawn, while the capsule fades: a morph that had begun to fade
    // it out (the mode that leads to the collapse, such as the end of "Inserted") is dropped with
    // its swap, so that no frame of the fade draws another row.
    ++morphToken_;
    swapPending_ = false;
    rowOpacity_ = 1;
    rowOpacityMotion_ = Motion::none();
    changed();
}

void CapsuleMorph::fadeIslandContent(bool expanded) {
    contentVisible_ = expanded;
    if (reduced()) {
        contentVisibleMotion_ = reducedMotion;
    } else if (expanded) {
        contentVisibleMotion_ = Motion::spring(0.38, 0.9).delayed(0.05);
    } else {
        contentVisibleMotion_ = Motion::easeIn(0.1);
    }
    changed();
}

}  // namespace lark::ui
