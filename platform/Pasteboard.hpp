#pragma once
// The general pasteboard (the clipboard). Its contents are a list of representations of one item,
// each a type (a MIME type such as "text/plain") and its bytes. The change counter grows with
// every change of the contents, by this application or by another, so that a writer can tell
// whether someone else has written since.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lark::platform {

struct PasteboardItem {
    std::string type;
    std::string data;
    bool operator==(const PasteboardItem&) const = default;
};

using PasteboardContents = std::vector<PasteboardItem>;

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    virtual std::int64_t changeCount() = 0;
    // The plain text it holds (UTF-8); none when it holds no plain text.
    virtual std::optional<std::string> string() = 0;
    // Every representation it holds; empty when it is empty (or could not be read).
    virtual PasteboardContents contents() = 0;
    // Whether the last contents() read all it holds. Another client serves what it copied, and
    // may not answer in time: what could not be read is not an empty clipboard.
    virtual bool lastReadComplete() { return true; }
    // Replaces the contents with the text as plain text.
    virtual void setString(const std::string& text) = 0;
    // Replaces the contents with these representations; an empty list clears it.
    virtual void setContents(const PasteboardContents& contents) = 0;
    // Whether the last write reached the desktop's clipboard. Some desktops take the clipboard
    // only from the window with the keyboard focus; a refused write changed nothing.
    virtual bool lastWriteTook() { return true; }
};

}  // namespace lark::platform
