#include "platform/fake/FakePasteboard.hpp"

namespace lark::fake {

std::optional<std::string> FakePasteboard::string() {
    for (const auto& item : items) {
        if (item.type == plainText) return item.data;
    }
    return std::nullopt;
}

void FakePasteboard::setString(const std::string& text) {
    items = {{plainText, text}};
    ++changes;
}

void FakePasteboard::setContents(const platform::PasteboardContents& contents) {
    items = contents;
    ++changes;
}

}  // namespace lark::fake
