#pragma once
// The pasteboard port over the X11 clipboard, through Qt (a QGuiApplication must exist). Our
// process owns the clipboard after a write and serves it from Qt's event loop, so the loop must
// keep running while another application pastes.

#include <QMetaObject>

#include "platform/Pasteboard.hpp"

class QClipboard;

namespace lark::linux_ {

class QtPasteboard final : public platform::Pasteboard {
public:
    QtPasteboard();
    ~QtPasteboard() override;
    QtPasteboard(const QtPasteboard&) = delete;
    QtPasteboard& operator=(const QtPasteboard&) = delete;

    std::int64_t changeCount() override { return changes_; }
    std::optional<std::string> string() override;
    platform::PasteboardContents contents() override;
    void setString(const std::string& text) override;
    void setContents(const platform::PasteboardContents& contents) override;

private:
    QClipboard* clipboard_;
    QMetaObject::Connection connection_;
    std::int64_t changes_ = 0;
};

}  // namespace lark::linux_
