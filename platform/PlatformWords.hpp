#pragma once
// The words and places of the desktop the application runs on, as its platform names them: the
// two dictation keys, this machine (in "… is not on this computer."), the permission to read the
// keyboard, where the application waits, why there are no updates, and the settings panes that
// the permission buttons open — none where the desktop has no such pane. The core and the views
// show these and never name a platform themselves.

#include <optional>
#include <string>

namespace lark::platform {

struct PlatformWords {
    struct Pair {
        std::string english;
        std::string german;
    };
    Pair rightKey;     // the right-hand dictation key
    Pair leftKey;      // the left-hand dictation key
    Pair thisMachine;  // "this computer" / "diesem Computer"
    Pair keyAccess;    // the permission to hear the dictation key, as a title ("Keyboard access")
    Pair trayPlace;    // where the application waits, after "waits" ("in the system tray")
    Pair updatesUnavailable;  // the sentence shown where a build has no update checks
    std::optional<std::string> inputMonitoringSettings;
    std::optional<std::string> accessibilitySettings;
};

}  // namespace lark::platform
