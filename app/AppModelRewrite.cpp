// Rewriting the selection of another application: the rewrite window's operations.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppModel.hpp"
#include "base/Localization.hpp"
#include "base/SpeechChoice.hpp"
#include "base/TextTrim.hpp"
#include "dictation/AsyncDeadline.hpp"

namespace lark {

using runtime::Task;

namespace {

constexpr auto rewriteDeadline = runtime::seconds(90);
constexpr auto spokenInstructionLength = runtime::seconds(4);
constexpr int noSelectionHintMilliseconds = 1500;

std::string errorText(const std::exception& error) {
    if (dynamic_cast<const AsyncDeadline::TimedOut*>(&error)) {
        return localizedText(AsyncDeadline::TimedOut::text);
    }
    return error.what();
}


// The coroutines hold the model weakly: they run on after its tasks were cancelled only to find
// it gone.
Task<> openRewriteWhenAlive(AppModel& model, std::weak_ptr<const void> life) {
    if (life.expired()) co_return;
    model.openRewrite();
}

}  // namespace

void AppModel::rewriteShortcutPressed() { start(openRewriteWhenAlive(*this, life())); }

void AppModel::openRewrite() {
    // A running dictation or rewrite keeps the phase: the shortcut must not take it over.
    if (!isIdle()) return;
    const bool trusted = platform_.permissions.isAccessibilityTrusted(false);
    const auto element = inserter.focusedElement();
    const auto selected = TextInserter::readSelectedText(element);
    if (!trusted) {
        openAccessibilitySettings();
        return;
    }
    if (!selected || selected->empty()) {
        showHint(localizedText("Select text first", "Erst Text markieren"),
                 noSelectionHintMilliseconds);
        return;
    }
    rewriteSource_ = RewriteSource{element, TextInserter::readSelectedRange(element), *selected};
    rewriteText = *selected;
    rewriteInstruction = std::string();
    showRewrite = true;
    if (opener.get()) opener.get().call("rewrite");
    showWindow([](const platform::WindowInfo& w) { return isSceneWindow(w, "rewrite"); });
}

Task<> AppModel::runRewrite(std::string instruction) {
    const Liveness alive = life();
    if (!isIdle()) co_return;
    if (!ensureModelReady(ModelID::qwen)) co_return;
    phase = CapturePhase::working(localizedText("Rewriting", "Formuliert"));
    const std::string source = rewriteText.get();
    auto lease = engineLeases.acquire(Engines::polisherOnly());
    std::string result;
    std::optional<std::string> failure;
    try {
        auto request = qwen.run(source, PolisherTask::rewrite(std::move(instruction)));
        result = co_await AsyncDeadline::withDeadline(runtime_.clock, rewriteDeadline,
                                                      std::move(request));
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (alive.expired()) co_return;
    // After a failure the model stays loaded (until the next unload by any flow).
    co_await engineLeases.release(lease, Engines::polisherOnly(), /*unload=*/!failure);
    if (alive.expired()) co_return;
    if (failure) {
        // The selection, the history and the window stay as they were.
        statusMessage = std::move(*failure);
        phase = CapturePhase::idle();
        co_return;
    }
    // Only what reached the field is a rewrite done; anything else is offered for copying.
    if (deliverRewrite(result)) {
        history.add("rewrite", source, result);
    } else {
        offerRewriteForCopy(result);
    }
    showRewrite = false;
    phase = CapturePhase::idle();
}

Task<> AppModel::applyRewriteInstruction() {
    auto instruction = trimmed(rewriteInstruction.get());
    if (instruction.empty()) co_return;
    co_await runRewrite(std::move(instruction));
}

Task<> AppModel::dictateRewriteInstruction() {
    const Liveness alive = life();
    if (!ensureModelReady(ModelID::whisper)) co_return;
    // A session of its own: a meeting recording meanwhile keeps its samples.
    AudioRecorder::Session session;
    try {
        session = recorder.start();
    } catch (const std::exception& error) {
        statusMessage = errorText(error);
        phase = CapturePhase::idle();
        co_return;
    }
    auto lease = engineLeases.acquire(Engines::speechOnly());
    phase = CapturePhase::recording();
    // Always the full length: no stop by silence, key or button.
    co_await runtime_.clock.nap(spokenInstructionLength);
    if (alive.expired()) co_return;
    auto samples = recorder.stop(session);
    phase = CapturePhase::idle();

    std::string text;
    std::optional<std::string> failure;
    try {
        // As long as a dictation's segment may take.
        auto request = speech.whisper().transcribe(
            std::move(samples), languageCode(settings.language.get()), false, true);
        text = co_await AsyncDeadline::withDeadline(runtime_.clock, liveSegmentDeadline,
                                                    std::move(request));
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (alive.expired()) co_return;
    co_await engineLeases.release(lease, Engines::speechOnly(), /*unload=*/!failure);
    if (alive.expired()) co_return;
    if (failure) {
        statusMessage = std::move(*failure);  // the field keeps what it held
        phase = CapturePhase::idle();
        co_return;
    }
    rewriteInstruction = std::move(text);
}

bool AppModel::replaceSelection(const std::string& text) {
    if (text.empty()) return true;
    if (const auto focused = inserter.focusedElement()) {
        if (focused->setSelectedText(text)) return true;
    }
    // typed over the selection where the desktop types text (Wayland), else pasted
    if (platform_.events.canTypeText()) {
        start(typeOverSelection(text));
        return true;
    }
    return inserter.pasteViaClipboard(text);
}

Task<> AppModel::typeOverSelection(std::string text) {
    const Liveness alive = life();
    const std::size_t typed = co_await platform_.events.typeText(text);
    if (alive.expired()) co_return;
    if (typed == 0) {
        // The desktop typed nothing after all (its consent refused, say): pasted, else offered.
        if (!inserter.pasteViaClipboard(text)) offerCopy(text);
    } else if (typed < text.size()) {
        offerCopy(text.substr(typed));  // typing broke off: the rest, not a second copy
    }
}

bool AppModel::isRewriteSourceFocused(const platform::Element& focused) const {
    if (!rewriteSource_ || !focused || !rewriteSource_->element) return false;
    if (!focused->isSameElement(*rewriteSource_->element)) return false;
    return TextInserter::readSelectedRange(focused) == rewriteSource_->range &&
           TextInserter::readSelectedText(focused) == rewriteSource_->text;
}

bool AppModel::deliverRewrite(const std::string& text) {
    if (text.empty()) return true;
    // Only where the text came from: a field that has taken the focus since, or a selection
    // that changed meanwhile, is someone else's text.
    return isRewriteSourceFocused(inserter.focusedElement()) && replaceSelection(text);
}

void AppModel::offerRewriteForCopy(const std::string& text) { offerCopy(text); }

}  // namespace lark
