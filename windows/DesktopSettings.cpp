#include "windows/DesktopSettings.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace lark::ui {

std::optional<DesktopCommand> desktopPanel(DesktopPanel panel) {
    const QString desktop = QProcessEnvironment::systemEnvironment().value("XDG_CURRENT_DESKTOP");
    if (!desktop.split(':').contains(QStringLiteral("GNOME"), Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
    if (program.isEmpty()) return std::nullopt;
    switch (panel) {
    case DesktopPanel::sound: return DesktopCommand{program, {QStringLiteral("sound")}};
    case DesktopPanel::accessibility:
        return DesktopCommand{program, {QStringLiteral("universal-access")}};
    case DesktopPanel::keyboard: return DesktopCommand{program, {QStringLiteral("keyboard")}};
    }
    return std::nullopt;
}

bool openDesktopPanel(DesktopPanel panel) {
    const auto command = desktopPanel(panel);
    return command && QProcess::startDetached(command->program, command->arguments);
}

}  // namespace lark::ui
