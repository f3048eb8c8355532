#pragma once
// An in-memory accessibility tree for core tests: elements with roles, parents, a settable flag,
// a text buffer in UTF-16 with a selection, failure injection per operation, and fields that
// reformat what is written into them. What the core does to it is recorded with the time.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Accessibility.hpp"
#include "runtime/Clock.hpp"

namespace lark::fake {

class FakeAccessibility;

class FakeElement final : public platform::AccessibilityElement,
                          public std::enable_shared_from_this<FakeElement> {
public:
    // Operations that can be made to fail.
    enum class Op {
        role, parent, processIdentifier, selectedText, selectedTextRange, textInRange,
        isSelectedTextSettable, setSelectedTextRange, setSelectedText, setFocused
    };

    FakeElement(FakeAccessibility& desktop, std::string elementName)
        : name(std::move(elementName)), desktop_(desktop) {}

    // --- how the element is set up -------------------------------------------------------
    std::string name;                            // for the event log
    std::optional<std::string> roleName;         // none: the role cannot be read
    std::shared_ptr<FakeElement> parentElement;  // none: at the top
    std::optional<int> pid;
    bool settable = false;  // "AXSelectedText" can be written
    bool hasText = true;    // has a text at all (else the text reads fail)
    bool acceptsPaste = true;
    std::set<Op> failing;
    // A field that rewrites what it is given (a formatter); applied to every written text.
    std::function<std::string(const std::string&)> reformat;

    std::u16string text;
    platform::TextRange selection;

    // UTF-8 views and edits of the buffer, for tests.
    std::string textUtf8() const;
    void setText(const std::string& utf8);  // the cursor goes to the end
    void select(std::int64_t location, std::int64_t length) { selection = {location, length}; }
    // The user types at the cursor (over the selection), as if on the keyboard.
    void type(const std::string& utf8);

    // --- the port --------------------------------------------------------------------------
    std::optional<std::string> role() override;
    std::shared_ptr<platform::AccessibilityElement> parent() override;
    std::optional<int> processIdentifier() override;
    std::optional<std::string> selectedText() override;
    std::optional<platform::TextRange> selectedTextRange() override;
    std::optional<std::string> textInRange(platform::TextRange range) override;
    bool isSelectedTextSettable() override;
    bool setSelectedTextRange(platform::TextRange range) override;
    bool setSelectedText(const std::string& text) override;
    bool setFocused() override;

private:
    bool fails(Op op) const { return failing.count(op) > 0; }
    bool validRange(platform::TextRange range) const;
    void replaceSelection(const std::string& utf8);

    FakeAccessibility& desktop_;
};

class FakeAccessibility final : public platform::Accessibility {
public:
    struct Event {
        runtime::Duration at;  // since useClock
        std::string what;      // "setSelectedText field Hello", "setFocused field", ...
        bool operator==(const Event&) const = default;
    };

    std::shared_ptr<FakeElement> focused;
    bool answers = true;  // false: the accessibility bus does not answer (nothing has the focus)
    std::vector<std::pair<int, bool>> manualAccessibility;  // every request, in order
    std::vector<Event> events;

    // Stamps events with the time since now on this clock.
    void useClock(const runtime::Clock& clock);
    std::shared_ptr<FakeElement> addElement(std::string name, std::optional<std::string> role,
                                            std::shared_ptr<FakeElement> parent = nullptr);
    // A text field of an application: role, pid, settable, focused when asked.
    std::shared_ptr<FakeElement> addField(std::string name, int pid, std::string role = platform::roles::textField,
                                          bool focus = true);

    platform::Element focusedElement() override;
    bool setManualAccessibility(int processIdentifier, bool enabled) override;

    void record(std::string what);

private:
    const runtime::Clock* clock_ = nullptr;
    runtime::TimePoint origin_{};
    std::vector<std::shared_ptr<FakeElement>> elements_;
};

}  // namespace lark::fake
