#include "platform/linux/QtPasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace lark::linux_ {

QtPasteboard::QtPasteboard() : clipboard_(QGuiApplication::clipboard()) {
    // Our own writes are counted where they are made; a change we do not own is someone else's.
    // (Qt reports our writes too, sometimes more than once, and not always at once.)
    connection_ = QObject::connect(clipboard_, &QClipboard::changed, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && !clipboard_->ownsClipboard()) ++changes_;
    });
}

QtPasteboard::~QtPasteboard() { QObject::disconnect(connection_); }

std::optional<std::string> QtPasteboard::string() {
    const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

platform::PasteboardContents QtPasteboard::contents() {
    platform::PasteboardContents items;
    const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
    if (!data) return items;
    for (const QString& format : data->formats()) {
        const QByteArray bytes = data->data(format);
        items.push_back({format.toStdString(), bytes.toStdString()});
    }
    return items;
}

void QtPasteboard::setString(const std::string& text) {
    ++changes_;
    clipboard_->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void QtPasteboard::setContents(const platform::PasteboardContents& contents) {
    ++changes_;
    if (contents.empty()) {
        clipboard_->clear(QClipboard::Clipboard);
        return;
    }
    auto* data = new QMimeData;  // the clipboard takes it
    for (const auto& item : contents) {
        data->setData(QString::fromStdString(item.type),
                      QByteArray(item.data.data(), static_cast<qsizetype>(item.data.size())));
    }
    clipboard_->setMimeData(data, QClipboard::Clipboard);
}

}  // namespace lark::linux_
