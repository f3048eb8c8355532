/*
 * Implements an in-memory element tree that tests can drive like an accessibility service. Each
 * port operation first consults the element's set of failing operations, and the text operations
 * then check the flags and range before touching the UTF-16 buffer and its selection. Text enters
 * and leaves as UTF-8 through two ICU helpers. Elements log through a plain reference to the
 * desktop that created them, so the desktop must outlive every call that records.
 */
#include "platform/fake/FakeAccessibility.hpp"

#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace lark::fake {

using platform::TextRange;

namespace {
// Positions count UTF-16 units, not bytes: "é" is two UTF-8 bytes but one unit, an emoji four
// bytes and two units.
std::u16string toUtf16(const std::string& utf8) {
    const auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}
// A range that cuts a surrogate pair in half comes out with U+FFFD in place of the lone half.
std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    icu::UnicodeString(utf16.data(), static_cast<int32_t>(utf16.size())).toUTF8String(out);
    return out;
}
}  // namespace

// --- FakeElement ---------------------------------------------------------------------------------

std::string FakeElement::textUtf8() const { return toUtf8(text); }

void FakeElement::setText(const std::string& utf8) {
    text = toUtf16(utf8);
    selection = {static_cast<std::int64_t>(text.size()), 0};
}

void FakeElement::type(const std::string& utf8) { replaceSelection(utf8); }

void FakeElement::replaceSelection(const std::string& utf8) {
    const auto inserted = toUtf16(reformat ? reformat(utf8) : utf8);
    // Replacing {1, 3} in "Hello" with "ey" gives "Heyo" and leaves the cursor at {3, 0}. A
    // location beyond the text makes replace throw; select() does not check for that.
    text.replace(static_cast<std::size_t>(selection.location), static_cast<std::size_t>(selection.length), inserted);
    // Advances by the reformatted length, so the cursor lands after what really stands in the
    // buffer.
    selection = {selection.location + static_cast<std::int64_t>(inserted.size()), 0};
}

bool FakeElement::validRange(TextRange range) const {
    // The end may equal the text size: with five units, {5, 0} and {2, 3} pass while {3, 3} does
    // not.
    return range.location >= 0 && range.length >= 0 &&
           range.location + range.length <= static_cast<std::int64_t>(text.size());
}

std::optional<std::string> FakeElement::role() {
    if (fails(Op::role)) return std::nullopt;
    return roleName;
}

std::shared_ptr<platform::AccessibilityElement> FakeElement::parent() {
    if (fails(Op::parent)) return nullptr;
    return parentElement;
}

std::optional<int> FakeElement::processIdentifier() {
    if (fails(Op::processIdentifier)) return std::nullopt;
    return pid;
}

std::optional<std::string> FakeElement::selectedText() {
    // An empty selection is not a failure: it yields an empty string, whereas nullopt means the
    // read failed.
    if (fails(Op::selectedText) || !hasText) return std::nullopt;
    return toUtf8(std::u16string_view(text).substr(static_cast<std::size_t>(selection.location),
                                                   static_cast<std::size_t>(selection.length)));
}

std::optional<TextRange> FakeElement::selectedTextRange() {
    if (fails(Op::selectedTextRange) || !hasText) return std::nullopt;
    return selection;
}

std::optional<std::string> FakeElement::textInRange(TextRange range) {
    if (fails(Op::textInRange) || !hasText || !validRange(range)) return std::nullopt;
    return toUtf8(std::u16string_view(text).substr(static_cast<std::size_t>(range.location),
                                                   static_cast<std::size_t>(range.length)));
}

bool FakeElement::isSelectedTextSettable() { return !fails(Op::isSelectedTextSettable) && settable; }

bool FakeElement::setSelectedTextRange(TextRange range) {
    if (fails(Op::setSelectedTextRange) || !hasText || !validRange(range)) return false;
    // Moves the selection without logging an event.
    selection = range;
    return true;
}

bool FakeElement::setSelectedText(const std::string& utf8) {
    if (fails(Op::setSelectedText) || !hasText || !settable) return false;
    // Logs the text as handed in, before any reformatting, so the event can differ from what the
    // buffer then holds.
    desktop_.record("setSelectedText " + name + " " + utf8);
    replaceSelection(utf8);
    return true;
}

bool FakeElement::setFocused() {
    if (fails(Op::setFocused)) return false;
    desktop_.record("setFocused " + name);
    // shared_from_this needs an element owned by a shared_ptr, as addElement creates it.
    desktop_.focused = shared_from_this();
    return true;
}

// --- FakeAccessibility -----------------------------------------------------------------------------

void FakeAccessibility::useClock(const runtime::Clock& clock) {
    // Only the address is kept, so the clock must outlive later record() calls.
    clock_ = &clock;
    origin_ = clock.now();
}

void FakeAccessibility::record(std::string what) {
    // Without a clock every event is stamped zero.
    events.push_back(Event{clock_ ? clock_->now() - origin_ : runtime::Duration::zero(), std::move(what)});
}

std::shared_ptr<FakeElement> FakeAccessibility::addElement(std::string name, std::optional<std::string> role,
                                                           std::shared_ptr<FakeElement> parent) {
    auto element = std::make_shared<FakeElement>(*this, std::move(name));
    element->roleName = std::move(role);
    element->parentElement = std::move(parent);
    // The pid is copied once, at creation; changing the parent's pid afterwards does not reach its
    // children.
    if (element->parentElement) element->pid = element->parentElement->pid;
    elements_.push_back(element);
    return element;
}

std::shared_ptr<FakeElement> FakeAccessibility::addField(std::string name, int pid, std::string role, bool focus) {
    auto app = addElement(name + " app", std::string(platform::roles::application));
    // Must be set before the window is added, since window and field each inherit the pid on
    // creation.
    app->pid = pid;
    app->hasText = false;
    auto window = addElement(name + " window", std::string(platform::roles::window), app);
    window->hasText = false;
    auto field = addElement(std::move(name), std::move(role), window);
    field->settable = true;
    // Without focus, whichever element was focused before stays so.
    if (focus) focused = field;
    return field;
}

platform::Element FakeAccessibility::focusedElement() {
    if (!answers) return nullptr;
    return focused;
}

bool FakeAccessibility::setManualAccessibility(int processIdentifier, bool enabled) {
    // The request is noted even when the bus does not answer.
    manualAccessibility.emplace_back(processIdentifier, enabled);
    return answers;
}

}  // namespace lark::fake
