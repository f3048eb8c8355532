#pragma once
// A whole fake desktop for the text-insertion flows: applications, an accessibility tree, a
// pasteboard and synthetic input, wired so that a paste chord pastes the pasteboard's text into
// the focused element, as a real application would.

#include "platform/fake/FakeAccessibility.hpp"
#include "platform/fake/FakePasteboard.hpp"
#include "platform/fake/FakeSyntheticEvents.hpp"
#include "platform/fake/FakeWorkspace.hpp"

namespace lark::fake {

class FakeDesktop {
public:
    FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    FakeWorkspace workspace;
    FakeAccessibility accessibility;
    FakePasteboard pasteboard;
    FakeSyntheticEvents events;

    // An application with one text field in a window; frontmost and focused when asked.
    std::shared_ptr<FakeElement> addApplicationWithField(int pid, std::string name,
                                                         std::string role = platform::roles::textField,
                                                         bool front = true);
};

}  // namespace lark::fake
