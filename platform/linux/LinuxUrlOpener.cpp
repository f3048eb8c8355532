#include "platform/linux/LinuxUrlOpener.hpp"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace lark::linux_ {

bool LinuxUrlOpener::open(const std::string& url) {
    // An argument that starts with "-" would be read as one of xdg-open's options.
    if (url.empty() || url.front() == '-') return false;
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
}

}  // namespace lark::linux_
