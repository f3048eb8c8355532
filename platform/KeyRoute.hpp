#pragma once
// How this session hears the dictation key and the global shortcuts, as the settings show it: the
// route the platform chose at start-up and what became of it since.

#include <map>
#include <string>

namespace lark::platform {

struct KeyRoute {
    enum class Kind {
        x11,        // the X server's key events
        inputDevices,  // the keyboards' input devices, read without taking anything
        portal,     // the desktop's shortcut service, which asks the user once
        command,    // none of these: a command the user binds in the desktop's own settings
    };
    // lost: the desktop's shortcut service went away (or closed our session) and could not be set
    // up again; the shortcuts are bound again when it is back.
    enum class Portal { none, asking, bound, refused, failed, lost };

    Kind kind = Kind::x11;
    Portal portal = Portal::none;
    // The desktop sends no release for the bound key: it starts and ends a dictation hands-free.
    bool handsFree = false;
    // The input devices exist but this user may not read them (the input group is missing).
    bool inputDevicesLocked = false;
    // The command lines that start and finish a dictation, cancel it, open the command palette and
    // rewrite the selection; empty where the route needs none.
    std::string toggleCommand;
    std::string cancelCommand;
    std::string paletteCommand;
    std::string rewriteCommand;
    // The dictation key's name among the shortcuts the desktop's shortcut service binds.
    static constexpr const char* dictationShortcut = "dictation";
    // The keys the desktop's shortcut service gave our shortcuts, in its own words, by shortcut
    // (dictationShortcut, "commandPalette", "rewriteSelection"); empty where it has not said.
    std::map<std::string, std::string> triggers;
    // What went wrong with the portal, in its own words.
    std::string problem;

    bool operator==(const KeyRoute&) const = default;
};

}  // namespace lark::platform
