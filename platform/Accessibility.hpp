#pragma once
// The accessibility interface of the desktop: the element that has the keyboard focus in whatever
// application is in front, its ancestors, its role, and its selected text, which can be read and
// written. Texts are UTF-8; every range and length is counted in UTF-16 code units, whatever the
// desktop counts in. A read that fails gives none, a write that fails gives false.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lark::platform {

// A stretch of text: where it starts and how long it is, in UTF-16 code units.
struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const TextRange&) const = default;
};

// Role names of the elements the core cares about; any other element reports "AXUnknown".
namespace roles {
inline constexpr const char* textField = "AXTextField";
inline constexpr const char* secureTextField = "AXSecureTextField";
inline constexpr const char* textArea = "AXTextArea";
inline constexpr const char* comboBox = "AXComboBox";
inline constexpr const char* searchField = "AXSearchField";
inline constexpr const char* window = "AXWindow";
inline constexpr const char* application = "AXApplication";
inline constexpr const char* unknown = "AXUnknown";
}  // namespace roles

// One element of another application's accessibility tree. Main thread only.
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;

    virtual std::optional<std::string> role() = 0;
    // The element that contains this one; null when there is none or it cannot be read.
    virtual std::shared_ptr<AccessibilityElement> parent() = 0;
    virtual std::optional<int> processIdentifier() = 0;

    // The selected text ("" when only a cursor is placed); none for an element without text.
    virtual std::optional<std::string> selectedText() = 0;
    // The selection, or the cursor as a range of length 0.
    virtual std::optional<TextRange> selectedTextRange() = 0;
    // The text that stands in a range; none when the range lies outside the text.
    virtual std::optional<std::string> textInRange(TextRange range) = 0;

    // Whether the selected text can be written (a failed query counts as no).
    virtual bool isSelectedTextSettable() = 0;
    virtual bool setSelectedTextRange(TextRange range) = 0;
    // Puts the text in place of the selection (at the cursor when nothing is selected). False when
    // the element refused: nothing was written.
    virtual bool setSelectedText(const std::string& text) = 0;
    // Gives the element the keyboard focus.
    virtual bool setFocused() = 0;

    // Whether both stand for the same element of the same application (two reads of the focus
    // may give two objects for one element).
    virtual bool isSameElement(const AccessibilityElement& other) const { return this == &other; }
};

using Element = std::shared_ptr<AccessibilityElement>;

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The element with the keyboard focus anywhere on the desktop; null when there is none or the
    // accessibility bus does not answer.
    virtual Element focusedElement() = 0;
    // Asks the application with this process id to expose its accessibility tree even though no
    // assistive technology is running ("AXManualAccessibility"). False when it cannot be asked.
    virtual bool setManualAccessibility(int processIdentifier, bool enabled) = 0;
};

}  // namespace lark::platform
