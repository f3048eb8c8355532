#include "platform/linux/QtFocusPasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include <chrono>
#include <optional>

namespace lark::linux_ {

namespace {
// How long the compositor may take to announce a selection it took.
constexpr auto announcementWait = std::chrono::milliseconds(300);
}  // namespace

QtFocusPasteboard::QtFocusPasteboard(QtMainExecutor* main) : main_(main) {
    connection_ = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) ++announcements_;
    });
}

QtFocusPasteboard::~QtFocusPasteboard() { QObject::disconnect(connection_); }

template <class Write>
void QtFocusPasteboard::write(Write&& write) {
    took_ = false;
    if (!QGuiApplication::focusWindow()) return;  // the compositor would ignore it
    const int before = announcements_;
    std::optional<QtMainExecutor::Hold> hold;
    if (main_) hold.emplace(*main_);
    write();
    // Qt announces its own write at once; the compositor's selection event follows when it took it.
    const auto deadline = std::chrono::steady_clock::now() + announcementWait;
    while (announcements_ < before + 2 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    }
    took_ = announcements_ >= before + 2;
}

void QtFocusPasteboard::setString(const std::string& text) {
    write([&] { qt_.setString(text); });
}

void QtFocusPasteboard::setContents(const platform::PasteboardContents& contents) {
    write([&] { qt_.setContents(contents); });
}

}  // namespace lark::linux_
