// The capsule's short-lived feedback: hints, the "Inserted" confirmation and the copy offer.
// Each has at most one timer; replacing a feedback cancels the timer of the one it replaces, and
// every timer holds the model weakly.

#include <chrono>
#include <utility>

#include "app/AppModel.hpp"

namespace lark {

namespace {
constexpr TextPair copyRefusedText{
    "Could not copy: this desktop lets only the window in front use the clipboard",
    "Kopieren nicht möglich: Auf diesem Desktop darf nur das Fenster im Vordergrund die Zwischenablage nutzen"};
}  // namespace

using runtime::Task;
using runtime::TaskHandle;

void AppModel::showHint(std::string text, int milliseconds) {
    clearInserted();
    clearPendingCopy();
    hintTask.get().cancel();
    hintExpired_ = false;
    overlayHint = std::move(text);
    surfaces_.overlay.show();
    hintHidCapsule_ = false;
    hintTask = start(feedbackTimer(std::chrono::milliseconds(milliseconds), life(),
                                   [this] { hintTimeUp(); }));
}

Task<> AppModel::feedbackTimer(runtime::Duration duration, Liveness life,
                               std::function<void()> then) {
    if (life.expired()) co_return;
    try {
        co_await runtime_.clock.sleep(duration);
    } catch (const runtime::Cancelled&) {
        co_return;  // a newer feedback took its place
    }
    if (!life.expired()) then();
}

void AppModel::hintTimeUp() {
    // While a dictation works it stays, and goes as soon as the phase is idle again.
    hintExpired_ = true;
    if (isIdle()) clearExpiredHint();
}

void AppModel::clearExpiredHint() {
    if (!hintExpired_) return;
    hintExpired_ = false;
    if (!overlayHint.get()) return;
    overlayHint = std::nullopt;
    if (!pendingCopyText.get() && !dictationInserted.get()) {
        surfaces_.overlay.hide();
        hintHidCapsule_ = true;
    }
}

void AppModel::clearInserted() {
    insertedTask.get().cancel();
    insertedTask = TaskHandle{};
    dictationInserted = false;
}

void AppModel::showInserted() {
    clearPendingCopy();
    insertedTask.get().cancel();
    dictationInserted = true;
    // Normally still on screen from the dictation; not when an expired hint took it away as the
    // phase returned to idle.
    if (std::exchange(hintHidCapsule_, false)) surfaces_.overlay.show();
    insertedTask = start(feedbackTimer(insertedDuration, life(), [this] {
        dictationInserted = false;
        if (isIdle() && !overlayHint.get() && !pendingCopyText.get()) surfaces_.overlay.hide();
    }));
}

void AppModel::offerCopy(std::string text, bool secret) {
    clearInserted();
    hintTask.get().cancel();
    hintTask = TaskHandle{};
    hintExpired_ = false;
    overlayHint = std::nullopt;
    pendingCopyTask.get().cancel();
    pendingCopyTask = TaskHandle{};
    pendingCopyConfirmed = false;
    if (secret) {
        pendingSecret_ = std::move(text);
        pendingCopyText = std::string(secretPlaceholder);
    } else {
        pendingSecret_.reset();
        pendingCopyText = std::move(text);
    }
    surfaces_.overlay.show();
    hintHidCapsule_ = false;
    surfaces_.overlay.startTrackingClicks();
}

void AppModel::copyPendingText() {
    if (!pendingCopyText.get() || pendingCopyConfirmed.get()) return;
    platform_.pasteboard.setContents({});
    platform_.pasteboard.setString(pendingSecret_ ? *pendingSecret_ : *pendingCopyText.get());
    if (!platform_.pasteboard.lastWriteTook()) {
        // never a "Copied" the clipboard does not hold
        showHint(localizedText(copyRefusedText), longHint);
        return;
    }
    pendingCopyConfirmed = true;
    pendingCopyTask.get().cancel();
    pendingCopyTask = start(feedbackTimer(copiedDuration, life(), [this] { dismissPendingCopy(); }));
}

void AppModel::dismissPendingCopy() {
    const bool offered = pendingCopyText.get().has_value();
    clearPendingCopy();
    if (offered && isIdle() && !overlayHint.get() && !dictationInserted.get()) {
        surfaces_.overlay.hide();
    }
}

void AppModel::clearPendingCopy() {
    pendingCopyTask.get().cancel();
    pendingCopyTask = TaskHandle{};
    pendingCopyConfirmed = false;
    pendingCopyText = std::nullopt;
    pendingSecret_.reset();
    surfaces_.overlay.stopTrackingClicks();
}

}  // namespace lark
