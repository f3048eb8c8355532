/*
 * Maps a panel to a program with one argument and starts it as a separate process. command()
 * decides whether the panel can be opened, and open() runs what it returns.
 */
#include "windows/DesktopSettings.hpp"

#include <QProcess>
#include <QStandardPaths>

namespace lark::ui {

DesktopPanels DesktopPanels::gnome() {
    DesktopPanels panels;
    panels.gnome_ = true;
    return panels;
}

std::optional<DesktopCommand> DesktopPanels::command(DesktopPanel panel) const {
    if (!gnome_) return std::nullopt;
    // Searched for at each call, so a program installed later is found without a restart. An empty
    // path means it was not found.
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

bool DesktopPanels::open(DesktopPanel panel) const {
    const auto found = command(panel);
    return found && QProcess::startDetached(found->program, found->arguments);
}

}  // namespace lark::ui
