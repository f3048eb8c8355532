#pragma once
// The desktop's own settings panels that match the permissions: the sound panel for the
// microphone, the accessibility panel for the accessibility bus and the keyboard panel for the
// keyboard events. Known for GNOME (its control centre on the PATH); elsewhere there is none and
// the buttons that would open one stay hidden. Which desktop this is, the composition root tells
// from the session probe's report. The program and its arguments are fixed here.

#include <QString>
#include <QStringList>

#include <optional>

namespace lark::ui {

enum class DesktopPanel { sound, accessibility, keyboard };

struct DesktopCommand {
    QString program;
    QStringList arguments;
};

class DesktopPanels {
public:
    // A desktop without panels that are known here.
    DesktopPanels() = default;
    // GNOME's, through its control centre.
    static DesktopPanels gnome();

    // The command that opens the panel; none when no panel is known.
    std::optional<DesktopCommand> command(DesktopPanel panel) const;
    // Opens the panel; false when none is known or it did not start.
    bool open(DesktopPanel panel) const;

private:
    bool gnome_ = false;
};

}  // namespace lark::ui
