#pragma once
// How a change of the capsule is animated. The capsule's state records the curve of every change
// it makes next to the value, so its timeline is testable without drawing; the view hands the
// curve to the animator.

#include "ui/Animator.hpp"

namespace lark::ui {

using Motion = Curve;

// The spring the panel and the capsule share for showing and hiding.
inline const Motion overlaySpring = Curve::spring(0.5, 0.88);
// The spring of the row area's size.
inline const Motion sizeSpring = Curve::spring(0.46, 1.0);
// What every animation becomes with Reduce Motion.
inline const Motion reducedMotion = Curve::easeOut(0.12);

}  // namespace lark::ui
