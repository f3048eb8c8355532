#pragma once
// The words and places of the desktop the application runs on, as its platform names them: the
// two dictation keys, this machine (in "… is not on this computer."), and the settings panes
// that the permission buttons open — none where the desktop has no such pane. The core shows
// these and never names a platform itself.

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
    std::optional<std::string> inputMonitoringSettings;
    std::optional<std::string> accessibilitySettings;
};

}  // namespace lark::platform
