/*
 * Sends one ShowItems call without waiting for it, and runs the fallback on the parent folder
 * either at once, when the bus is not connected, or later, when the reply is an error.
 */
#include "windows/FileReveal.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QUrl>

namespace lark::ui {

void revealInFileManager(const std::filesystem::path& file,
                         std::function<void(const std::filesystem::path&)> fallback) {
    const auto folder = file.parent_path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallback(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(fileManagerService, fileManagerPath,
                                                       fileManagerInterface,
                                                       QStringLiteral("ShowItems"));
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(file.string()))
                            .toString(QUrl::FullyEncoded);
    call << QStringList{uri} << QString();
    // No reply within 5000 ms counts as an error and leads to the fallback.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // The lambda keeps copies because the function has returned by then; the watcher has no parent
    // and must delete itself.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, fallback](QDBusPendingCallWatcher*) {
                         if (watcher->isError()) fallback(folder);
                         watcher->deleteLater();
                     });
}

}  // namespace lark::ui
