/*
 * Keeps the clipboard as a list of typed items; a refused write changes neither the items nor the
 * counter.
 */
#include "platform/fake/FakePasteboard.hpp"

namespace lark::fake {

std::optional<std::string> FakePasteboard::string() {
    // The first plain-text item wins; without one there is no string.
    for (const auto& item : items) {
        if (item.type == plainText) return item.data;
    }
    return std::nullopt;
}

void FakePasteboard::setString(const std::string& text) {
    if (refusesWrites) return;
    items = {{plainText, text}};
    ++changes;
}

void FakePasteboard::setContents(const platform::PasteboardContents& contents) {
    if (refusesWrites) return;
    items = contents;
    ++changes;
}

}  // namespace lark::fake
