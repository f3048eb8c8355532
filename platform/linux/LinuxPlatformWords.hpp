#pragma once
// The Linux desktop's words: the Alt keys, "this computer", reading the keyboard, the system tray,
// builds without update checks, and no settings pane to open for the key and accessibility
// permissions (no desktop here has one that a link reaches).

#include "platform/PlatformWords.hpp"

namespace lark::linux_ {

inline platform::PlatformWords linuxPlatformWords() {
    return {{"Right Alt", "Rechte Alt-Taste"},
            {"Left Alt", "Linke Alt-Taste"},
            {"this computer", "diesem Computer"},
            {"Keyboard access", "Tastaturzugriff"},
            {"in the system tray", "im Infobereich"},
            {"Updates are not available on Linux builds.", "Für Linux-Builds gibt es keine Updates."},
            std::nullopt,
            std::nullopt};
}

}  // namespace lark::linux_
