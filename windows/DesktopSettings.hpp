#pragma once
// The desktop's own settings panels that match the permissions: the sound panel for the
// microphone, the accessibility panel for the accessibility bus and the keyboard panel for the
// keyboard events. Known for GNOME (its control centre on the PATH); elsewhere there is none and
// the buttons that would open one stay hidden. The program and its arguments are fixed here.

#include <QString>
#include <QStringList>

#include <optional>

namespace lark::ui {

enum class DesktopPanel { sound, accessibility, keyboard };

struct DesktopCommand {
    QString program;
    QStringList arguments;
};

// The command that opens the panel on this desktop; none when no panel is known.
std::optional<DesktopCommand> desktopPanel(DesktopPanel panel);
// Opens the panel; false when none is known or it did not start.
bool openDesktopPanel(DesktopPanel panel);

}  // namespace lark::ui
