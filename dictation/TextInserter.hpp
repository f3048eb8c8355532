#pragma once
// Puts text into the text field that has the keyboard focus in another application: live text
// typed and replaced in place while a dictation runs, the final text with its fallbacks (activate
// the target application and write, else paste through the pasteboard), and the selected text of
// the focused element for a rewrite. One instance per process, on the main thread; the insertion
// state it holds is shared by every caller.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/Accessibility.hpp"
#include "platform/Pasteboard.hpp"
#include "platform/SyntheticEvents.hpp"
#include "platform/Workspace.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Task.hpp"

namespace lark {

// The length of a UTF-8 text in UTF-16 code units.
std::int64_t utf16Length(std::string_view text);

class TextInserter {
public:
    static constexpr runtime::Duration retryDelay = runtime::seconds(0.4);
    static constexpr runtime::Duration activationDelay = runtime::seconds(0.2);
    static constexpr runtime::Duration pasteboardRestoreDelay = runtime::seconds(0.2);

    TextInserter(platform::Accessibility& accessibility, platform::Pasteboard& pasteboard,
                 platform::SyntheticEvents& events, platform::Workspace& workspace,
                 runtime::Executor& main, runtime::Clock& clock);
    TextInserter(const TextInserter&) = delete;
    TextInserter& operator=(const TextInserter&) = delete;

    // --- the insertion state ---------------------------------------------------------------
    const platform::Element& insertionTarget() const { return insertionTarget_; }
    const std::optional<platform::TextRange>& liveRange() const { return liveRange_; }
    bool pastedViaClipboard() const { return pastedViaClipboard_; }
    // The target is a password field: its live text is never shown and its result not kept.
    bool isSecureTarget() const { return secureTarget_; }
    // What the live-text update changes directly.
    void clearPastedViaClipboard() { pastedViaClipboard_ = false; }
    void clearLiveRange();

    // The roles that count as text inputs.
    static const std::set<std::string, std::less<>>& textTargetRoles();

    // --- live typing -----------------------------------------------------------------------
    void beginLiveInsertion();
    // Types the text in place of the live text typed so far, or at the element's selection when
    // nothing was typed yet. True when the field holds exactly the text afterwards.
    bool replaceLiveText(const std::string& text, const platform::Element& element);
    void endLiveInsertion();

    // --- final insertion -------------------------------------------------------------------
    // True when the text reached a field (or was typed or pasted into it). The caret is left
    // after the delivered text, nothing selected: the user's next key must not replace it.
    runtime::Task<bool> insertText(std::string text, bool fallbackAllowed);
    // After an insertText that typed only the beginning of its text: the rest, which the field
    // does not have.
    const std::optional<std::string>& untypedRest() const { return untypedRest_; }
    runtime::Task<> activateTarget(platform::Element element);
    runtime::Task<platform::Element> focusedEditableElementWithRetry();
    // Puts the text on the pasteboard, sends the paste chord, and puts the earlier contents back
    // a moment later. Returns at once; false when no chord could be sent: where the desktop takes
    // none the pasteboard is never touched, else the earlier contents are back already.
    bool pasteViaClipboard(const std::string& text);
    // Whether the keyboard's input reaches the target: it, or the element inside it whose
    // editable ancestor it is, has the keyboard focus.
    bool hasKeyboardFocus(const platform::Element& target);

    // --- reading ---------------------------------------------------------------------------
    std::optional<std::string> selectedTextOfFocusedElement();
    platform::Element focusedElement();
    void enableManualAccessibility();
    // The element itself or the nearest of its first five ancestors that takes text; null when a
    // window or the application comes first, or none qualifies.
    platform::Element editableTarget(const platform::Element& element);
    bool isTextTarget(const platform::Element& element);
    bool verifyInsertion(const std::string& text, std::int64_t location,
                         const platform::Element& element);

    static std::optional<platform::TextRange> readSelectedRange(const platform::Element& element);
    static std::optional<std::string> readSelectedText(const platform::Element& element);
    static std::optional<std::string> readRole(const platform::Element& element);

private:
    enum class Write { refused, unverified, done };
    Write replace(const std::string& text, const platform::Element& element);
    // Collapses the element's selection to a caret at its end.
    static void placeCaretAfterSelection(const platform::Element& element);
    void setTarget(platform::Element target);
    void resetState(platform::Element target);
    void restorePasteboard(std::uint64_t paste);

    platform::Accessibility& accessibility_;
    platform::Pasteboard& pasteboard_;
    platform::SyntheticEvents& events_;
    platform::Workspace& workspace_;
    runtime::Executor& main_;
    runtime::Clock& clock_;

    platform::Element insertionTarget_;
    std::optional<platform::TextRange> liveRange_;
    std::string liveText_;  // what stands in liveRange_, as we typed it
    bool pastedViaClipboard_ = false;
    // A write the field took without showing it back (its text reads empty though it changed):
    // what was written then. Nothing more is written to that field in this insertion.
    std::optional<std::string> unverifiedWrite_;
    std::optional<std::string> untypedRest_;
    bool secureTarget_ = false;
    // Raised by every begin and end: a call that waited and finds it changed does nothing more.
    std::uint64_t session_ = 0;

    // The paste whose restore is still due: what the pasteboard held before (none when it could
    // not be read: nothing is put back in its place), and its change count right after our write.
    struct PendingRestore {
        std::uint64_t paste = 0;
        std::optional<platform::PasteboardContents> earlier;
        std::int64_t changeCount = 0;
    };
    std::optional<PendingRestore> pendingRestore_;
    std::uint64_t pastes_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lark
