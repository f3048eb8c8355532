#include "dictation/TextInserter.hpp"

#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <utility>

namespace lark {

using platform::Element;
using platform::TextRange;

std::int64_t utf16Length(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .length();
}

TextInserter::TextInserter(platform::Accessibility& accessibility, platform::Pasteboard& pasteboard,
                           platform::SyntheticEvents& events, platform::Workspace& workspace,
                           runtime::Executor& main, runtime::Clock& clock)
    : accessibility_(accessibility),
      pasteboard_(pasteboard),
      events_(events),
      workspace_(workspace),
      main_(main),
      clock_(clock) {}

const std::set<std::string, std::less<>>& TextInserter::textTargetRoles() {
    static const std::set<std::string, std::less<>> roles{
        platform::roles::textField, platform::roles::textArea, platform::roles::comboBox,
        platform::roles::searchField, platform::roles::secureTextField};
    return roles;
}

// --- state ---------------------------------------------------------------------------------------

void TextInserter::setTarget(Element target) {
    insertionTarget_ = std::move(target);
    secureTarget_ = insertionTarget_ && readRole(insertionTarget_) == platform::roles::secureTextField;
}

void TextInserter::resetState(Element target) {
    ++session_;
    setTarget(std::move(target));
    clearLiveRange();
    pastedViaClipboard_ = false;
    unverifiedWrite_.reset();
}

void TextInserter::clearLiveRange() {
    liveRange_.reset();
    liveText_.clear();
}

// --- reading -------------------------------------------------------------------------------------

std::optional<TextRange> TextInserter::readSelectedRange(const Element& element) {
    return element ? element->selectedTextRange() : std::nullopt;
}

std::optional<std::string> TextInserter::readSelectedText(const Element& element) {
    return element ? element->selectedText() : std::nullopt;
}

std::optional<std::string> TextInserter::readRole(const Element& element) {
    return element ? element->role() : std::nullopt;
}

Element TextInserter::focusedElement() { return accessibility_.focusedElement(); }

std::optional<std::string> TextInserter::selectedTextOfFocusedElement() {
    return readSelectedText(focusedElement());
}

void TextInserter::enableManualAccessibility() {
    const auto app = workspace_.frontmostApplication();
    if (!app || app->processIdentifier == workspace_.ownProcessIdentifier()) return;
    accessibility_.setManualAccessibility(app->processIdentifier, true);
}

Element TextInserter::editableTarget(const Element& element) {
    constexpr int levels = 6;
    Element level = element;
    for (int i = 0; i < levels && level; ++i) {
        const auto role = readRole(level);
        if (role == platform::roles::window || role == platform::roles::application) return nullptr;
        if (level->isSelectedTextSettable()) return level;
        if (role && textTargetRoles().count(*role)) return level;
        if (i + 1 < levels) level = level->parent();
    }
    return nullptr;
}

bool TextInserter::isTextTarget(const Element& element) {
    if (!element) return false;
    if (element->isSelectedTextSettable()) return true;
    const auto role = readRole(element);
    return role && textTargetRoles().count(*role) > 0;
}

// --- live typing ---------------------------------------------------------------------------------

void TextInserter::beginLiveInsertion() {
    enableManualAccessibility();
    const auto focused = focusedElement();
    resetState(focused ? editableTarget(focused) : nullptr);
}

bool TextInserter::verifyInsertion(const std::string& text, std::int64_t location,
                                   const Element& element) {
    if (!element) return false;
    if (!text.empty()) {
        if (!element->setSelectedTextRange(TextRange{location, utf16Length(text)})) return false;
        return readSelectedText(element) == text;
    }
    const auto selection = readSelectedRange(element);
    return selection && selection->location == location && selection->length == 0;
}

TextInserter::Write TextInserter::replace(const std::string& text, const Element& element) {
    if (!element) return Write::refused;
    const auto length = utf16Length(text);
    std::optional<TextRange> range = liveRange_;
    if (range) {
        // The live range must still hold what we typed there: when the user has edited or moved
        // it, writing would overwrite the user's own text.
        if (element->textInRange(*range) != liveText_) return Write::refused;
    } else {
        range = readSelectedRange(element);
        if (!range) return Write::refused;
    }
    if (!element->setSelectedTextRange(*range)) return Write::refused;
    if (!element->setSelectedText(text)) return Write::refused;
    const auto caret = readSelectedRange(element);  // where the field put it after the write
    if (!verifyInsertion(text, range->location, element)) {
        unverifiedWrite_ = text;
        // The field's own caret after what it took, not the selection the check left there.
        if (caret) element->setSelectedTextRange(*caret);
        return Write::unverified;
    }
    liveRange_ = TextRange{range->location, length};
    liveText_ = text;
    return Write::done;
}

bool TextInserter::replaceLiveText(const std::string& text, const Element& element) {
    // After a write we could not read back, another would stand beside it, not replace it.
    if (unverifiedWrite_) return false;
    return replace(text, element) == Write::done;
}

void TextInserter::endLiveInsertion() {
    if (insertionTarget_ && liveRange_) replaceLiveText("", insertionTarget_);
    resetState(nullptr);
}

// --- final insertion -----------------------------------------------------------------------------

runtime::Task<> TextInserter::activateTarget(Element element) {
    const auto session = session_;
    if (workspace_.isActive()) workspace_.hide();
    if (const auto pid = element ? element->processIdentifier() : std::nullopt) {
        const auto app = workspace_.runningApplication(*pid);
        if (app && !app->isActive) workspace_.activateApplication(*pid);
    }
    co_await clock_.nap(activationDelay);
    if (session != session_) co_return;  // another insertion began meanwhile: leave its field alone
    if (element) element->setFocused();
}

runtime::Task<Element> TextInserter::focusedEditableElementWithRetry() {
    enableManualAccessibility();
    if (auto focused = focusedElement()) {
        if (auto target = editableTarget(focused)) co_return target;
    }
    co_await clock_.nap(retryDelay);
    enableManualAccessibility();
    auto focused = focusedElement();
    co_return focused ? editableTarget(focused) : nullptr;
}

runtime::Task<bool> TextInserter::insertText(std::string text, bool fallbackAllowed) {
    untypedRest_.reset();
    const bool typedLive = liveRange_.has_value();
    // The field took a write it does not show back: it was delivered once, and is never written
    // again (the text would stand there twice). A different final text is offered for copying.
    if (unverifiedWrite_) co_return *unverifiedWrite_ == text;
    if (insertionTarget_) {
        const auto write = replace(text, insertionTarget_);
        // A field that took the text but shows it in its own form has it all the same: writing
        // or pasting again would put it there twice.
        if (write == Write::done || (write == Write::unverified && !typedLive)) {
            pastedViaClipboard_ = false;
            placeCaretAfterSelection(insertionTarget_);
            co_return true;
        }
    }
    if (!fallbackAllowed || text.empty() || pastedViaClipboard_ || liveRange_) co_return false;

    const auto session = session_;
    Element target = insertionTarget_;
    if (!target) {
        target = co_await focusedEditableElementWithRetry();
        if (session != session_) co_return false;
        setTarget(target);
    }
    if (!target || !isTextTarget(target)) co_return false;

    co_await activateTarget(target);
    if (session != session_) co_return false;
    if (replace(text, target) != Write::refused) {
        pastedViaClipboard_ = false;
        placeCaretAfterSelection(target);
        co_return true;
    }
    // Keys and paste chords go to whatever has the keyboard: only into the target itself. Typed
    // key by key where the desktop can, else pasted (a password never through the pasteboard);
    // neither: not delivered.
    if (!hasKeyboardFocus(target)) co_return false;
    // Typing that broke off leaves what went out in the field: only the rest is still to deliver.
    const std::size_t typed = co_await events_.typeText(text);
    if (typed > 0 && typed < text.size()) {
        untypedRest_ = text.substr(typed);
        pastedViaClipboard_ = true;
        co_return false;
    }
    if (typed == 0 && (secureTarget_ || !pasteViaClipboard(text))) co_return false;
    pastedViaClipboard_ = true;
    co_return true;
}

bool TextInserter::hasKeyboardFocus(const Element& target) {
    const auto focused = focusedElement();
    if (!focused || !target) return false;
    // The toolkits report a field focused only while its window has the keyboard. The target
    // may be the editable ancestor of what has the focus.
    if (focused->isSameElement(*target)) return true;
    const auto editable = editableTarget(focused);
    return editable && editable->isSameElement(*target);
}

void TextInserter::placeCaretAfterSelection(const Element& element) {
    const auto selection = readSelectedRange(element);
    if (!selection || selection->length == 0) return;
    element->setSelectedTextRange(TextRange{selection->location + selection->length, 0});
}

bool TextInserter::pasteViaClipboard(const std::string& text) {
    // Clipboard managers keep what passes through the pasteboard: nothing goes there unless a
    // paste can follow.
    if (!events_.canPostPaste()) return false;
    // While an earlier paste still waits for its restore, what it will put back is what the
    // pasteboard really held.
    std::optional<platform::PasteboardContents> earlier;
    if (pendingRestore_ && pasteboard_.changeCount() == pendingRestore_->changeCount) {
        earlier = std::move(pendingRestore_->earlier);
    } else {
        auto read = pasteboard_.contents();
        if (pasteboard_.lastReadComplete()) earlier = std::move(read);
    }
    pasteboard_.setString(text);
    const auto paste = ++pastes_;
    pendingRestore_ = PendingRestore{paste, std::move(earlier), pasteboard_.changeCount()};
    if (!events_.postPaste()) {
        restorePasteboard(paste);
        return false;
    }

    std::weak_ptr<bool> alive = alive_;
    auto* main = &main_;
    clock_.schedule(clock_.now() + pasteboardRestoreDelay, [this, alive, main, paste] {
        main->post([this, alive, paste] {
            if (alive.lock()) restorePasteboard(paste);
        });
    });
    return true;
}

void TextInserter::restorePasteboard(std::uint64_t paste) {
    if (!pendingRestore_ || pendingRestore_->paste != paste) return;  // a later paste took over
    auto pending = std::move(*pendingRestore_);
    pendingRestore_.reset();
    // Someone else wrote to the pasteboard since our write: theirs stays. What could not be read
    // is never replaced by an empty clipboard.
    if (pasteboard_.changeCount() != pending.changeCount || !pending.earlier) return;
    pasteboard_.setContents(*pending.earlier);
}

}  // namespace lark
