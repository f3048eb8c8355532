#pragma once
// An in-memory pasteboard for core tests. Every write, by the core or by a test playing another
// application, raises the change counter.

#include "platform/Pasteboard.hpp"

namespace lark::fake {

class FakePasteboard final : public platform::Pasteboard {
public:
    static constexpr const char* plainText = "text/plain";

    platform::PasteboardContents items;
    std::int64_t changes = 0;
    bool refusesWrites = false;  // a desktop that takes the clipboard only from a focused window
    bool unreadable = false;     // its owner does not hand the contents over

    std::int64_t changeCount() override { return changes; }
    std::optional<std::string> string() override;
    platform::PasteboardContents contents() override {
        return unreadable ? platform::PasteboardContents{} : items;
    }
    bool lastReadComplete() override { return !unreadable; }
    void setString(const std::string& text) override;
    void setContents(const platform::PasteboardContents& contents) override;
    bool lastWriteTook() override { return !refusesWrites; }
};

}  // namespace lark::fake
