#include "platform/fake/FakeSyntheticEvents.hpp"

#include <fmt/format.h>

namespace lark::fake {

bool FakeSyntheticEvents::postPaste() {
    if (!canPostPaste()) return false;
    posted.emplace_back("paste");
    if (onPaste) onPaste();
    return true;
}

bool FakeSyntheticEvents::typeText(const std::string& text) {
    if (!succeeds || !typesText) return false;
    posted.push_back("type " + text);
    return true;
}

bool FakeSyntheticEvents::postMouseClick(platform::MouseButton button, double x, double y) {
    if (!succeeds) return false;
    posted.push_back(fmt::format("click {} {} {}", button == platform::MouseButton::left ? "left" : "right", x, y));
    return true;
}

}  // namespace lark::fake
