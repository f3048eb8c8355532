/*
 * Connects the fakes so that a paste chord types the pasteboard's text into the focused element,
 * both looked up when the chord arrives.
 */
#include "platform/fake/FakeDesktop.hpp"

namespace lark::fake {

FakeDesktop::FakeDesktop() {
    events.onPaste = [this] {
        auto target = accessibility.focused;
        const auto text = pasteboard.string();
        if (!target || !target->acceptsPaste || !target->hasText || !text) return;
        accessibility.record("paste " + target->name + " " + *text);
        // Typing replaces the selection and applies the field's reformatting, but does not ask
        // whether the field is settable.
        target->type(*text);
    };
}

std::shared_ptr<FakeElement> FakeDesktop::addApplicationWithField(int pid, std::string name, std::string role,
                                                                 bool front) {
    workspace.addApplication(pid, name, front);
    return accessibility.addField(std::move(name), pid, std::move(role), front);
}

}  // namespace lark::fake
