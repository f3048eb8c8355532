/*
 * Turns the model's current state into what the capsule displays, as free functions that only read
 * the model and keep nothing between calls. In each of them the order of the checks is the
 * priority: the first condition that holds decides.
 */
#include "ui/CapsuleMode.hpp"

#include <algorithm>
#include <cmath>

#include "ui/Text.hpp"

namespace lark::ui {

using Phase = CapturePhase::Case;

CapsuleMode capsuleMode(const AppModel& model) {
    const CapturePhase& phase = model.phase.get();
    const bool idle = phase.is(Phase::idle);
    // While idle, a hint wins over a pending copy, which wins over the confirmation; all three
    // also come before smoothing.
    if (idle && model.overlayHint.get()) return CapsuleMode::hint(*model.overlayHint.get());
    if (idle && model.pendingCopyText.get()) {
        return CapsuleMode::pendingCopy(*model.pendingCopyText.get());
    }
    if (idle && model.dictationInserted.get()) return CapsuleMode::inserted();
    if (model.isSmoothing.get()) return CapsuleMode::polishing();
    if (phase.is(Phase::working)) return CapsuleMode::polishing();
    return CapsuleMode::listening();
}

QString statusText(const AppModel& model) {
    if (model.isPreparingSpeech.get()) {
        return localized("Preparing model…", "Modell wird vorbereitet…");
    }
    if (model.phase.get().is(Phase::handsFree)) return localized("Hands-free", "Freisprechen");
    return localized("Listening", "Hört zu");
}

QString polishingLabel(const AppModel& model) {
    const CapturePhase& phase = model.phase.get();
    // A working phase with an empty text falls through to the general label.
    if (phase.is(Phase::working) && !phase.statusText().empty()) {
        return QString::fromStdString(phase.statusText());
    }
    return localized("Polishing…", "Poliert…");
}

int liveLineLimit(const OverlayPlacement::Anchor& anchor, double maxHeight) {
    const double reserved = anchor.isNotch() ? anchor.band + 44 + 28 : 80;
    // Partial lines are dropped: without a notch, a height of 200 leaves 120, and 120 / 18 gives 6
    // lines. The minimum of 36 keeps two lines even when the reserved space exceeds the height.
    const int lines = static_cast<int>(std::floor(std::max(maxHeight - reserved, 36.0) / 18));
    return std::max(2, lines);
}

}  // namespace lark::ui
