#pragma once
// The pasteboard on a Wayland compositor without data control, through Qt's clipboard: the
// compositor takes a selection only from the client that has the keyboard focus, and Qt reports
// ownership of a selection the compositor ignored. So a write is made only while a window of
// ours has the focus, and counts only once the compositor has announced it back to us (Qt's
// clipboard changes a second time, from the compositor's own selection event). A refused write
// changes nothing and is reported by lastWriteTook. While it waits for that announcement Qt's events
// are processed, but the main executor's work is held back: no task runs inside a write.

#include "platform/Pasteboard.hpp"
#include "platform/linux/QtMainExecutor.hpp"
#include "platform/linux/QtPasteboard.hpp"

namespace lark::linux_ {

class QtFocusPasteboard final : public platform::Pasteboard {
public:
    // `main` (when given) is held during the wait for the compositor's announcement.
    explicit QtFocusPasteboard(QtMainExecutor* main = nullptr);
    ~QtFocusPasteboard() override;
    QtFocusPasteboard(const QtFocusPasteboard&) = delete;
    QtFocusPasteboard& operator=(const QtFocusPasteboard&) = delete;

    std::int64_t changeCount() override { return qt_.changeCount(); }
    std::optional<std::string> string() override { return qt_.string(); }
    platform::PasteboardContents contents() override { return qt_.contents(); }
    void setString(const std::string& text) override;
    void setContents(const platform::PasteboardContents& contents) override;
    bool lastWriteTook() override { return took_; }

private:
    template <class Write>
    void write(Write&& write);

    QtMainExecutor* main_;
    QtPasteboard qt_;
    QMetaObject::Connection connection_;
    int announcements_ = 0;
    bool took_ = true;
};

}  // namespace lark::linux_
