/*
 * Each call checks the switches a test has set, and only an accepted one leaves a line in
 * `posted`; a refused one returns false or zero.
 */
#include "platform/fake/FakeSyntheticEvents.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lark::fake {

bool FakeSyntheticEvents::postPaste() {
    if (!canPostPaste()) return false;
    posted.emplace_back("paste");
    if (onPaste) onPaste();
    return true;
}

runtime::Task<std::size_t> FakeSyntheticEvents::typeText(std::string text) {
    if (!succeeds || !typesText) co_return 0;
    // Without a limit the whole text counts as typed; a limit of 3 turns "hello" into "type hel"
    // and returns 3.
    const std::size_t typed = std::min(text.size(), typingBreaksOffAfter.value_or(text.size()));
    if (typed > 0) posted.push_back("type " + text.substr(0, typed));
    co_return typed;
}

bool FakeSyntheticEvents::postMouseClick(platform::MouseButton button, double x, double y) {
    if (!succeeds) return false;
    posted.push_back(fmt::format("click {} {} {}", button == platform::MouseButton::left ? "left" : "right", x, y));
    return true;
}

}  // namespace lark::fake
